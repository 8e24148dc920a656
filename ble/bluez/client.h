// A link to one device through BlueZ's org.bluez.Device1 and its GATT
// characteristics.
// Loop only: made, called and destroyed on the worker loop's thread; every
// completion and the disconnect callback run there, posted.
#pragma once

#include "ble/ble.h"

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ble::bluez {

class BusSource;
class ClientCore;

class BluezClient : public Client {
 public:
  // `device_path` is the Device1 object; a connect fails unless the device
  // offers every characteristic of `required` (UUIDs). The backend owns the
  // bus source; once it has gone, every operation fails.
  BluezClient(asio::io_context& loop, std::weak_ptr<BusSource> buses, std::string device_path,
              std::vector<std::string> required, std::function<void()> on_disconnect,
              double timeout);

  // A link that is still up, or still being made, is taken down without a
  // call of the disconnect callback: nobody is left to tell.
  ~BluezClient() override;

  void connect(Done done) override;
  void write_gatt_char(const std::string& uuid, std::vector<std::uint8_t> data, bool response,
                       Done done) override;
  void disconnect(Done done) override;

  // The state behind the client, which outlives it only while a call still
  // refers to it; lets tests show what an ended connect lets go.
  std::weak_ptr<const void> core() const { return core_; }

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace ble::bluez
