// The toy link: connect, disconnect and the lost-link callback. All three run
// on the worker loop, like the backend's notifications, so the link fields
// need no lock.
#include "server/toy_manager.h"

#include "ble/wait.h"
#include "device/discovery.h"
#include "runtime/scope_exit.h"
#include "runtime/task.h"
#include "server/error_text.h"

#include <asio/post.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server {
namespace {

// Shown when the scan saw no device with a toy's name (the toy was not found;
// check its power and Bluetooth).
constexpr const char* NOT_FOUND_MSG =
    "U.F.O. TWが見つかりませんでした。電源とBluetoothを確認してください";

// A link field in a log text; absent values read "None". Any thread.
std::string none_or(const std::optional<std::string>& text) { return text ? *text : "None"; }

}  // namespace

// Shared by the disconnects that queue behind one another: the first of them
// (the leader) stops playback and closes the link; the others, and a connect
// sent after any of them, wait until it is over. Loop only.
struct LinkClosing {
  bool over = false;
  std::vector<runtime::Completion> waiting;

  // Waits until the closing is over. Inside a task.
  runtime::awaitable<void> wait() {
    std::function<void(runtime::Completion)> start = [this](runtime::Completion done) {
      if (over) return done(nullptr);
      waiting.push_back(std::move(done));
    };
    co_await runtime::wait_for(std::move(start));
  }

  // Marks it over, however the leader ends, and resumes the waiters.
  void finish() {
    over = true;
    for (auto& done : std::exchange(waiting, {})) done(nullptr);
  }
};

bool ToyManager::_connect_in_progress() const {
  return _connect_task && !_connect_task.done() && !_connect_overtaken;
}

runtime::awaitable<void> ToyManager::_connect() {
  runtime::assert_on_loop(*loop);
  if (_connect_in_progress()) {
    emit({{"ev", "log"}, {"msg", "connect ignored: already scanning/connecting"}});
    co_return;
  }
  // A disconnect sent before this one is still closing the link: this
  // connect comes after it.
  std::shared_ptr<LinkClosing> closing = _link_closing_now() ? _link_closing : nullptr;
  if (!closing && connected && client) {
    _emit_state();
    co_return;
  }
  // A task of its own, so that a disconnect sent after it can end it. No wait
  // between the test above and this: no other task can pass the test
  // meanwhile.
  auto failure = std::make_shared<std::exception_ptr>();
  _connect_overtaken = false;
  _connect_task = runtime::spawn(*loop, _connect_body(std::move(closing), failure));
  const runtime::Task mine = _connect_task;
  co_await mine.join();
  if (*failure) std::rethrow_exception(*failure);
}

runtime::awaitable<void> ToyManager::_connect_body(std::shared_ptr<LinkClosing> closing,
                                                   std::shared_ptr<std::exception_ptr> failure) {
  try {
    if (closing) {
      co_await closing->wait();
      if (connected && client) {
        _emit_state();
        co_return;
      }
    }
    std::optional<ble::Device> toy = co_await _find_toy();
    if (toy) co_await _open_link(std::move(*toy));
  } catch (const runtime::Cancelled&) {
    // Ended by a disconnect, which reports for it.
  } catch (...) {
    *failure = std::current_exception();
  }
}

runtime::Task ToyManager::_overtake_connect() {
  if (!_connect_in_progress()) return {};
  _connect_overtaken = true;
  _connect_task.cancel();
  emit({{"ev", "log"}, {"msg", "connect cancelled by disconnect"}});
  return _connect_task;
}

runtime::awaitable<std::optional<ble::Device>> ToyManager::_find_toy() {
  const auto [found, failure] =
      co_await runtime::attempt(device::find_ufo(*backend, BLE_SCAN_TIMEOUT_SECONDS));
  if (failure) {
    connected = false;
    emit({{"ev", "error"}, {"msg", "scan failed: " + error_text(failure)}});
    _emit_state();
    co_return std::nullopt;
  }
  if (!found) {
    // Nothing was found: the link fields stay as they were.
    emit({{"ev", "error"}, {"msg", NOT_FOUND_MSG}});
    _emit_state();
  }
  co_return found;
}

runtime::awaitable<void> ToyManager::_open_link(ble::Device device) {
  // The callback is bound to this one client: a late notification of a
  // client that has since been dropped or replaced must not take down the
  // link that is current by then. It holds the client weakly (no cycle) and
  // does nothing once that client is gone.
  auto self = std::make_shared<std::weak_ptr<ble::Client>>();
  std::function<void()> on_disconnect = [this, self] {
    std::shared_ptr<ble::Client> me = self->lock();
    if (!me || me != client) return;
    _on_disc();
    // The client is let go at a later turn of the loop, not inside its own
    // notification.
    asio::post(*loop, [me = std::move(me)] {});
  };

  std::shared_ptr<ble::Client> made;
  std::exception_ptr failure;
  try {
    made = backend->make_client(device, on_disconnect, BLE_CONNECT_TIMEOUT_SECONDS);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    *self = made;
    client = made;
    try {
      failure = co_await runtime::attempt(ble::connect(made));
    } catch (const runtime::Cancelled&) {
      // A disconnect ended the connect: the client goes, and with it
      // whatever link it was making.
      if (client == made) client.reset();
      throw;
    }
  }
  if (!failure && client != made) {
    // The link came up and went down again before this task resumed: the
    // callback has already reported "disconnected" and dropped the client.
    // Reporting it up now would be a link that is not there.
    failure = std::make_exception_ptr(ble::Error("the link went down while connecting"));
  }
  if (failure) {
    // Dropped without a disconnect call.
    client.reset();
    connected = false;
    emit({{"ev", "error"}, {"msg", "connect failed: " + error_text(failure)}});
    _emit_state();
    co_return;
  }

  connected = true;
  address = device.address;
  name = device.name;
  emit({{"ev", "log"}, {"msg", "connected " + none_or(name) + " (" + none_or(address) + ")"}});
  _emit_state();
}

runtime::awaitable<void> ToyManager::_disconnect() {
  runtime::assert_on_loop(*loop);
  // A connect still in progress was sent before this: it is over.
  runtime::Task overtaken = _overtake_connect();
  const std::shared_ptr<QueuedRequest> request = _seq_arrive(SeqRequest::Disconnect);
  if (!request) {
    // Joined the disconnect that still waits for the sequencing lock: it
    // leads the newest closing, which does all that this one would.
    const std::shared_ptr<LinkClosing> joined = _link_closing;
    co_await joined->wait();
  } else {
    auto closing = std::make_shared<LinkClosing>();
    _link_closing = closing;
    co_await _close_link(std::move(closing), request, std::move(overtaken));
  }
  _emit_state();
}

bool ToyManager::_link_closing_now() const { return _link_closing && !_link_closing->over; }

runtime::awaitable<void> ToyManager::_close_link(std::shared_ptr<LinkClosing> closing,
                                                 std::shared_ptr<QueuedRequest> request,
                                                 runtime::Task overtaken) {
  const runtime::ScopeExit finish([c = closing.get()] { c->finish(); });
  {
    // Playback ends and its stop burst goes out while the link is still up.
    const auto held = co_await _seq_turn(std::move(request));
    co_await _stop_locked();
  }
  // From here the link takes no write at all: the toy's last command is the
  // stop, and nothing follows the Disconnect call. A failed disconnect is
  // ignored: the link counts as down all the same.
  connected = false;
  // The connect that this disconnect ended drops its client as it ends.
  co_await overtaken.join();
  if (client) co_await runtime::attempt(ble::disconnect(client));
}

void ToyManager::_on_disc() {
  runtime::assert_on_loop(*loop);
  connected = false;
  client.reset();
  // This runs inside the backend's notification: nothing may escape into it,
  // and the stop must be handed over even when the host no longer reads.
  try {
    emit({{"ev", "log"}, {"msg", "disconnected"}});
    _emit_state();
  } catch (...) {
  }
  try {
    _submit_stop();
  } catch (...) {
    // The stop is dropped without running.
  }
}

}  // namespace server
