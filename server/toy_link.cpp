// The toy link: connect, disconnect and the lost-link callback. All three run
// on the worker loop, like the backend's notifications, so the link fields
// need no lock.
#include "server/toy_manager.h"

#include "ble/wait.h"
#include "device/discovery.h"
#include "runtime/task.h"
#include "server/error_text.h"

#include <asio/post.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace server {
namespace {

// Shown when the scan saw no device with a toy's name (the toy was not found;
// check its power and Bluetooth).
constexpr const char* NOT_FOUND_MSG =
    "U.F.O. TWが見つかりませんでした。電源とBluetoothを確認してください";

// A link field in a log text; absent values read "None". Any thread.
std::string none_or(const std::optional<std::string>& text) { return text ? *text : "None"; }

// Sets the flag back to false when the connect ends, however it ends (an
// escaping error, or the frame destroyed with the loop, included). Declared
// first in the connect, so that it is the last thing to go. Loop only.
class BusyGuard {
 public:
  explicit BusyGuard(bool& busy) : busy_(busy) { busy_ = true; }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool& busy_;
};

}  // namespace

runtime::awaitable<void> ToyManager::_connect() {
  runtime::assert_on_loop(*loop);
  if (_connect_busy) {
    emit({{"ev", "log"}, {"msg", "connect ignored: already scanning/connecting"}});
    co_return;
  }
  if (connected && client) {
    _emit_state();
    co_return;
  }
  // No wait between the test above and this: no other task can pass the
  // test meanwhile.
  BusyGuard busy(_connect_busy);

  std::optional<ble::Device> toy = co_await _find_toy();
  if (toy) co_await _open_link(std::move(*toy));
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
    failure = co_await runtime::attempt(ble::connect(made));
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
  // A request of its own: the replacements and stops that still wait before
  // it stand down, since its stop ends whatever plays.
  _seq_arrive(SeqRequest::Disconnect);
  // Playback ends and its stop burst goes out while the link is still up.
  co_await _stop();
  if (client) {
    // A failed disconnect is ignored: the link counts as down all the same.
    co_await runtime::attempt(ble::disconnect(client));
  }
  connected = false;
  _emit_state();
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
