// Placeholder platform backend until the BlueZ backend lands: every scan
// fails, as on a machine without Bluetooth.
#include "ble/ble.h"

#include <asio/post.hpp>

namespace ble {
namespace {

class UnavailableBackend : public Backend {
 public:
  explicit UnavailableBackend(asio::io_context& loop) : loop_(loop) {}

  void scan(double, ScanDone done) override {
    asio::post(loop_, [done = std::move(done)] {
      done(std::make_exception_ptr(Error("no Bluetooth backend on this platform")), {});
    });
  }

  std::shared_ptr<Client> make_client(const Device&, std::function<void()>, double) override {
    throw Error("no Bluetooth backend on this platform");
  }

 private:
  asio::io_context& loop_;
};

}  // namespace

std::unique_ptr<Backend> make_platform_backend(asio::io_context& loop) {
  return std::make_unique<UnavailableBackend>(loop);
}

}  // namespace ble
