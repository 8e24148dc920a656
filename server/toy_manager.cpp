#include "server/toy_manager.h"

#include "ble/wait.h"
#include "device/common.h"
#include "server/emit.h"
#include "server/error_text.h"
#include "wire/convert.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace server {
namespace {

wire::Value text_or_null(const std::optional<std::string>& text) {
  return text ? wire::Value(*text) : wire::Value(nullptr);
}

}  // namespace

ToyManager::ToyManager(Emit emit, BackendFactory make_backend)
    : loop(std::make_unique<asio::io_context>()),
      emit_(std::move(emit)),
      make_backend_(std::move(make_backend)) {
  // A background thread: nothing keeps a handle on it or waits for it.
  std::thread([this] { _run(); }).detach();
}

ToyManager::~ToyManager() {
  loop->stop();
  worker_left_.acquire();
  // Drop what refers to the loop before the loop itself; destroying the loop
  // then destroys every task that has not ended, while the fields they refer
  // to still exist.
  client.reset();
  _seq_task = runtime::Task();
  backend.reset();
  loop.reset();
}

void ToyManager::_run() {
  {
    auto work = asio::make_work_guard(*loop);
    backend = make_backend_(*loop);
    runtime::spawn(*loop, _realtime_pump());
    for (;;) {
      try {
        loop->run();  // returns only when a destructor stops the loop
        break;
      } catch (...) {
        // An error that escapes a handler is lost like that of a task; the
        // loop must go on.
      }
    }
  }
  // Only once the guard has let go of the loop: the destructor frees the loop
  // as soon as this is released, and this thread touches nothing of it after.
  worker_left_.release();
}

void ToyManager::submit(runtime::awaitable<void> task) { runtime::submit(*loop, std::move(task)); }

void ToyManager::_emit_state() {
  runtime::assert_on_loop(*loop);
  emit_(wire::Object{{"ev", "state"},
                     {"connected", connected},
                     {"address", text_or_null(address)},
                     {"name", text_or_null(name)}});
}

bool ToyManager::_link_takes(WriteKind kind) const {
  return connected && client && (kind == WriteKind::Stop || !_link_closing_now());
}

runtime::awaitable<WriteResult> ToyManager::_write(std::int64_t left, std::int64_t right,
                                                   bool left_ccw, bool right_ccw, WriteKind kind) {
  runtime::assert_on_loop(*loop);
  if (!_link_takes(kind)) co_return WriteResult::NotConnected;

  const device::DeviceCommand cmd = device::ufotw_cmd(left, right, left_ccw, right_ccw);
  // The link may be dropped, or even replaced by a newer one, while the write
  // is out; this is the client it went to.
  const std::shared_ptr<ble::Client> written_to = client;
  const std::exception_ptr failure = co_await runtime::attempt(
      ble::write(written_to, std::string(device::TX_UUID),
                 std::vector<std::uint8_t>(cmd.begin(), cmd.end()), device::TX_WRITE_RESPONSE));
  if (!failure) co_return WriteResult::Written;
  // The link went down while the write was out, or a newer one stands in its
  // place: whatever took it down has reported it, and the current link is
  // not this write's.
  if (!connected || client != written_to) co_return WriteResult::NotConnected;

  // The link counts as down before anything is reported, so that a report
  // that cannot be written still leaves the fields right.
  connected = false;
  client.reset();
  emit_(wire::Object{{"ev", "error"}, {"msg", "write failed: " + error_text(failure)}});
  _emit_state();
  co_return WriteResult::Failed;
}

runtime::awaitable<void> ToyManager::_realtime_pump() {
  runtime::assert_on_loop(*loop);
  // The command written last with the answer written; empty after any pass
  // in which the link was down, a sequence owned the device or a write did
  // not come back written.
  std::optional<MotorCommand> last;
  for (;;) {
    const TargetPair now = pair();
    if (!connected || now.owner != Owner::Ui) {
      last.reset();
    } else if (!last || *last != now.target) {
      const MotorCommand t = now.target;
      // Only a failed event write fails here. The pump keeps the device in
      // step for the life of the process, so it forgets what it wrote and
      // goes on.
      const auto [result, failure] =
          co_await runtime::attempt(_write(t.left, t.right, t.left_ccw, t.right_ccw));
      if (!failure && result == WriteResult::Written) {
        last = t;
      } else {
        last.reset();
      }
    }
    co_await runtime::sleep(device::SEND_PERIOD_S);
  }
}

void ToyManager::set_target(const wire::Value& left, const wire::Value& right,
                            const wire::Value& left_ccw, const wire::Value& right_ccw) {
  MotorCommand target;
  try {
    target.left = wire::to_int_saturating(left);
    target.right = wire::to_int_saturating(right);
  } catch (...) {
    assign_owner(Owner::Ui);
    throw;
  }
  target.left_ccw = wire::truth(left_ccw);
  target.right_ccw = wire::truth(right_ccw);
  assign_pair(target, Owner::Ui);
}

TargetPair ToyManager::pair() const {
  std::lock_guard lock(pair_mutex_);
  return pair_;
}

void ToyManager::assign_pair(const MotorCommand& target, Owner owner) {
  std::lock_guard lock(pair_mutex_);
  pair_ = TargetPair{target, owner};
}

void ToyManager::assign_owner(Owner owner) {
  std::lock_guard lock(pair_mutex_);
  pair_.owner = owner;
}

}  // namespace server
