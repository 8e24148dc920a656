// The platform's backend: BlueZ over D-Bus. Every connect checks that the
// device offers the characteristic that the toy's commands are written to.
#include "ble/ble.h"
#include "ble/bluez/backend.h"
#include "device/common.h"

namespace ble {

std::unique_ptr<Backend> make_platform_backend(asio::io_context& loop) {
  return bluez::make_backend(loop, {std::string(device::TX_UUID)});
}

}  // namespace ble
