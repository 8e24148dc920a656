// The BLE interface over BlueZ's D-Bus API on the system bus.
// Loop only: made, called and destroyed on the worker loop's thread. The
// bus is opened at the first scan or connect, so a machine without one only
// sees those fail.
#pragma once

#include "ble/ble.h"

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace ble::bluez {

// A connect succeeds only on a device that offers every characteristic of
// `required_characteristics` (UUIDs).
std::unique_ptr<Backend> make_backend(asio::io_context& loop,
                                      std::vector<std::string> required_characteristics);

}  // namespace ble::bluez
