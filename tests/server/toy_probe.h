// The tests' one way into a ToyManager's loop-side state, and the waits that
// go with it: running a function on the worker loop, polling until something
// holds, and letting the loop go through pump periods of its own.
//
// The probe's accessors are loop only, as the members they reach are; debug
// builds check it. Everything else here runs on the test's thread.
#pragma once

#include "device/common.h"
#include "runtime/task.h"
#include "server/toy_manager.h"
#include "tests/support/lock_probe.h"

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace test {

struct ToyManagerProbe {
  using Toy = server::ToyManager;

  // Fixed after construction: any thread.
  static runtime::Loop& loop(Toy& toy) { return *toy.loop; }

  // ---- Loop only ----
  static const std::shared_ptr<ble::Client>& client(Toy& toy) { return on(toy).client; }
  static bool connected(Toy& toy) { return on(toy).connected; }
  static const std::optional<std::string>& address(Toy& toy) { return on(toy).address; }
  static const std::optional<std::string>& name(Toy& toy) { return on(toy).name; }
  static bool connect_busy(Toy& toy) { return on(toy)._connect_in_progress(); }
  static std::uint64_t seq_generation(Toy& toy) { return on(toy)._seq_generation; }
  static std::uint64_t seq_newest(Toy& toy) { return on(toy)._seq_newest; }
  static const runtime::Task& seq_task(Toy& toy) { return on(toy)._seq_task; }
  static runtime::FifoLock* seq_lock(Toy& toy) { return on(toy)._seq_lock.get(); }
  static void emit_state(Toy& toy) { on(toy)._emit_state(); }

  // Bodies of loop-only members, for a task of the loop (their bodies check
  // it when they run).
  static runtime::awaitable<server::WriteResult> write(Toy& toy, std::int64_t left,
                                                       std::int64_t right) {
    return toy._write(left, right);
  }
  static runtime::awaitable<void> preview(Toy& toy, wire::Value intensity, wire::Value pattern,
                                          double seconds, wire::Value level,
                                          std::uint64_t generation) {
    return toy._preview(std::move(intensity), std::move(pattern), seconds, std::move(level),
                        generation);
  }

 private:
  static Toy& on(Toy& toy) {
    runtime::assert_on_loop(*toy.loop);
    return toy;
  }
};

using Probe = ToyManagerProbe;

// Runs fn on the toy's worker loop and returns its result.
template <class F>
auto on_loop(server::ToyManager& toy, F fn) -> decltype(fn()) {
  // The loop's handler owns the task: the future becomes ready inside the
  // task's call, which must not lose its state while it is still running.
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  asio::post(Probe::loop(toy), [task] { (*task)(); });
  return result.get();
}

// Polls until pred holds; false on timeout.
inline bool eventually(const std::function<bool()>& pred, double timeout_s = 8.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline runtime::awaitable<void> pause_periods(int n, std::shared_ptr<std::promise<void>> over) {
  for (int i = 0; i < n; ++i) co_await runtime::sleep(device::SEND_PERIOD_S);
  over->set_value();
}

// Waits while the worker loop goes through `n` pump periods of its own, one
// pause of SEND_PERIOD_S after another on the loop, beside the pump's. A loop
// that runs late on a loaded machine makes the wait as late, so the pump has
// made about as many passes by its end.
inline void loop_periods(server::ToyManager& toy, int n) {
  auto over = std::make_shared<std::promise<void>>();
  auto done = over->get_future();
  toy.submit(pause_periods(n, over));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the loop never got through " << n << " periods";
}

// Long enough for several passes of the realtime pump: what it would write
// by then, it has written.
inline void several_passes(server::ToyManager& toy) { loop_periods(toy, 4); }

// The sequencing generation.
inline std::uint64_t generation(server::ToyManager& toy) {
  return on_loop(toy, [&] { return Probe::seq_generation(toy); });
}

// No sequence task left to end and no replacement or stop under way.
inline bool idle(server::ToyManager& toy) {
  return on_loop(toy, [&] {
    runtime::FifoLock* lock = Probe::seq_lock(toy);
    return Probe::seq_task(toy).done() && (!lock || lock_is_free(*lock));
  });
}

// Waits until the sequencing has got to `generation` (every replacement and
// stop raises it) and is idle again; false on timeout.
inline bool idle_at(server::ToyManager& toy, std::uint64_t generation) {
  return eventually([&] { return test::generation(toy) >= generation && idle(toy); });
}

}  // namespace test
