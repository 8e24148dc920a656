/*
 * Implements ble::Backend over BlueZ by handing each scan to a Scan object and each client to a
 * BluezClient, both drawing their D-Bus connection from one shared BusSource. The bus is first
 * opened by the first scan or client connect, and a closed bus is replaced on the next get(). The
 * backend keeps only a weak pointer to the current scan, which is enough to refuse a second one
 * while the first runs.
 */
#include "ble/bluez/backend.h"

#include "ble/bluez/bus.h"
#include "ble/bluez/client.h"
#include "ble/bluez/scan.h"

#include <asio/post.hpp>

#include <utility>

namespace ble::bluez {
namespace {

class BluezBackend : public Backend {
 public:
  BluezBackend(asio::io_context& loop, std::vector<std::string> required)
      : loop_(loop), buses_(std::make_shared<BusSource>(loop)), required_(std::move(required)) {}

  void scan(double timeout, ScanDone done) override {
    // One discovery at a time: the service would refuse a second one anyway.
    if (auto running = scan_.lock(); running && running->running()) {
      return fail(std::move(done), std::make_exception_ptr(Error("a scan is already running")));
    }
    std::shared_ptr<Bus> bus;
    try {
      bus = buses_->get();
    } catch (...) {
      return fail(std::move(done), std::current_exception());
    }
    scan_ = Scan::start(std::move(bus), loop_, timeout, std::move(done));
  }

  void end_scan() override {
    if (auto running = scan_.lock()) running->end();
  }

  std::shared_ptr<Client> make_client(const Device& device, std::function<void()> on_disconnect,
                                      double timeout) override {
    // BlueZ device handles are D-Bus object paths, so an empty handle or one without a leading '/'
    // cannot name a device.
    if (device.handle.empty() || device.handle.front() != '/') {
      throw Error("the device record names no BlueZ device object");
    }
    return std::make_shared<BluezClient>(loop_, buses_, device.handle, required_,
                                         std::move(on_disconnect), timeout);
  }

 private:
  // Posting keeps the completion out of the scan() call, as ble.h requires.
  void fail(ScanDone done, std::exception_ptr error) {
    asio::post(loop_, [done = std::move(done), error] { done(error, {}); });
  }

  asio::io_context& loop_;
  // Shared with every client made here, so all of them reuse the same connection.
  std::shared_ptr<BusSource> buses_;
  std::vector<std::string> required_;
  std::weak_ptr<Scan> scan_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(asio::io_context& loop,
                                      std::vector<std::string> required_characteristics) {
  return std::make_unique<BluezBackend>(loop, std::move(required_characteristics));
}

}  // namespace ble::bluez
