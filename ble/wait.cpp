#include "ble/wait.h"

#include <functional>
#include <utility>

namespace ble {
namespace {

// Waits for one operation of `client`, which `call` starts with the
// completion. The start, which runtime::wait_for keeps until the wait ends,
// holds the client. It is a named local, not a lambda inside the co_await
// (the g++ 12 fault in runtime/task.h); so are the others here.
runtime::awaitable<void> client_op(std::shared_ptr<Client> client,
                                   std::function<void(Client&, Done)> call) {
  std::function<void(runtime::Completion)> start =
      [client = std::move(client), call = std::move(call)](runtime::Completion done) {
        call(*client, std::move(done));
      };
  co_await runtime::wait_for(std::move(start));
}

}  // namespace

runtime::awaitable<ScanResult> scan(Backend& backend, double timeout) {
  // Shared with the scan's completion, which may come after this frame has
  // gone (a cancelled wait gives the outcome up).
  auto found = std::make_shared<ScanResult>();
  std::function<void(runtime::Completion)> start = [&backend, found,
                                                    timeout](runtime::Completion done) {
    backend.scan(timeout,
                 [found, done = std::move(done)](std::exception_ptr error, ScanResult result) {
                   if (!error) *found = std::move(result);
                   done(error);
                 });
  };
  try {
    co_await runtime::wait_for(std::move(start));
  } catch (const runtime::Cancelled&) {
    // Nobody wants the outcome any more, and a discovery left running would
    // refuse the next scan.
    backend.end_scan();
    throw;
  }
  co_return std::move(*found);
}

runtime::awaitable<void> connect(std::shared_ptr<Client> client) {
  return client_op(std::move(client), [](Client& c, Done done) { c.connect(std::move(done)); });
}

runtime::awaitable<void> write(std::shared_ptr<Client> client, std::string uuid,
                               std::vector<std::uint8_t> data, bool response) {
  return client_op(std::move(client), [uuid = std::move(uuid), data = std::move(data), response](
                                          Client& c, Done done) {
    c.write_gatt_char(uuid, data, response, std::move(done));
  });
}

runtime::awaitable<void> disconnect(std::shared_ptr<Client> client) {
  return client_op(std::move(client), [](Client& c, Done done) { c.disconnect(std::move(done)); });
}

}  // namespace ble
