// The process entry: the apartment, the signals, the event writer, the one
// ToyManager, "ready", the command loop, then the disconnect and its grace
// period.
#include "ble/bluez/backend.h"
#include "device/common.h"
#include "runtime/scope_exit.h"
#include "server/emit.h"
#include "server/interrupt.h"
#include "server/line_reader.h"
#include "server/serve.h"
#include "server/toy_manager.h"

#include <cxxabi.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <typeinfo>

#include <unistd.h>

namespace {

// The worker's time to stop playback, send the stop burst and close the link.
// The process exits no sooner, even when the disconnect is over first.
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(800);

// How long the process waits in all for a disconnect that the grace period
// did not see end, and for the events that still wait for the host, counted
// from the hand-over. A stop burst lasts 0.18 s; behind a flood of commands
// the disconnect's stop may first wait for the endings of the sequence it
// ends and of one that had just started (about 0.55 s in all), and BlueZ
// answers a Disconnect well within a second. Three seconds covers that on a
// slow machine, yet a host that waits for its child's exit after a kill, or a
// user at a terminal, is never held long by a link that hangs (the backend
// gives up on a bus call only after its own, longer bound) or by events that
// nobody reads.
constexpr auto SHUTDOWN_LONGEST = std::chrono::seconds(3);

// How long the writer may go on, once the disconnect is over, with the events
// that the host has not taken yet. A host that reads gets them within
// microseconds; this only leaves room for a loaded machine to schedule the
// writer.
constexpr auto LAST_EVENTS_TIME = std::chrono::milliseconds(100);

// The platform's backend: BlueZ over D-Bus. Every connect checks that the
// device offers the characteristic that the toy's commands are written to.
std::unique_ptr<ble::Backend> make_platform_backend(asio::io_context& loop) {
  return ble::bluez::make_backend(loop, {std::string(device::TX_UUID)});
}

// The disconnect that ends the process; releases `ended` when it is over,
// however it ends (an error, or its frame dropped while it waits, included).
runtime::awaitable<void> last_disconnect(server::ToyManager& toy,
                                         std::shared_ptr<std::binary_semaphore> ended) {
  const runtime::ScopeExit release([ended] { ended->release(); });
  co_await toy._disconnect();
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? out.get() : name;
}

// The trace of an unexpected failure: its kind and its text, on standard
// error.
void write_trace(std::exception_ptr failure) {
  std::string kind = "unknown error";
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const server::Interrupt& e) {
    kind = demangle(typeid(e).name());
    text = e.what();
  } catch (const std::exception& e) {
    kind = demangle(typeid(e).name());
    text = e.what();
  } catch (...) {
  }
  const std::string trace = "toy_server: unexpected failure\n" + kind + ": " + text + "\n";
  std::size_t done = 0;
  while (done < trace.size()) {
    const ssize_t n = ::write(STDERR_FILENO, trace.data() + done, trace.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Exits at once: the worker thread and its tasks are dropped, not waited for,
// and so are events that the host has not taken by then. The trace is
// written directly, so there is nothing left to flush.
[[noreturn]] void exit_now(int status) { ::_exit(status); }

}  // namespace

int main() {
  // Before anything touches Bluetooth.
  device::declare_apartment();

  server::ToyManager* toy = nullptr;
  server::LineWriter* output = nullptr;
  try {
    server::install_interrupt();
    {
      const server::InterruptBlocked threads_never_take_the_interrupt;
      output = &server::event_output();
      // Lives until the process exits; never destroyed.
      toy = new server::ToyManager(server::emit, make_platform_backend);
    }
    server::emit(wire::Object{{"ev", "ready"}});
  } catch (...) {
    write_trace(std::current_exception());
    exit_now(1);
  }

  std::exception_ptr failure;
  try {
    // The interrupt and a failed event write, whichever thread made it, end
    // the loop even while it waits for a line.
    server::LineReader reader(STDIN_FILENO, {server::interrupt_fd(), output->failed_fd()},
                              [output] {
                                server::check_interrupt();
                                output->check();
                              });
    server::_serve(
        *toy, [&reader] { return reader.next(); }, server::emit);
  } catch (...) {
    failure = std::current_exception();
  }

  try {
    auto ended = std::make_shared<std::binary_semaphore>(0);
    const auto handed_over = std::chrono::steady_clock::now();
    toy->submit(last_disconnect(*toy, ended));
    std::this_thread::sleep_for(SHUTDOWN_GRACE);
    // The stop burst and the Disconnect must reach the toy before the
    // process goes: a toy left connected keeps its last speed.
    ended->try_acquire_until(handed_over + SHUTDOWN_LONGEST);
    // The disconnect's own events, for a host that still reads: its writer
    // gets a moment more, within the same bound. What a host that does not
    // read has not taken by then is dropped, so such a host holds up the
    // ending by no more than that moment.
    output->drain_until(std::min(handed_over + SHUTDOWN_LONGEST,
                                 std::chrono::steady_clock::now() + LAST_EVENTS_TIME));
  } catch (...) {
  }

  if (failure) {
    write_trace(failure);
    exit_now(1);
  }
  exit_now(0);
}
