#include "ble/bluez/client.h"

#include "ble/bluez/bus.h"
#include "ble/bluez/objects.h"
#include "runtime/task.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

namespace ble::bluez {

using runtime::Completion;

// The link behind a BluezClient. It outlives the client while a call, a timer
// or the connect's task still refers to it.
class ClientCore : public Listener, public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(asio::io_context& loop, std::weak_ptr<BusSource> buses, std::string path,
             std::vector<std::string> required, std::function<void()> on_disconnect, double timeout)
      : loop_(loop),
        buses_(std::move(buses)),
        bus_(loop),
        path_(std::move(path)),
        required_(std::move(required)),
        on_disconnect_(std::move(on_disconnect)),
        timeout_(timeout) {}

  void connect(Done done);
  void write(const std::string& uuid, std::vector<std::uint8_t> data, bool response, Done done);
  void disconnect(Done done);
  void abandon();

  void on_properties_changed(const std::string& path, const std::string& interface,
                             const Properties& changed,
                             const std::vector<std::string>& invalidated) override;
  void on_interfaces_removed(const std::string& path,
                             const std::vector<std::string>& interfaces) override;
  void on_service_lost() override;

 private:
  // One connect. It ends once, through end(), by whatever comes first: its
  // own outcome, the deadline, or an abandonment (a disconnect, the client,
  // the device or the service gone).
  struct Attempt {
    Attempt(asio::io_context& loop, Done done) : deadline(loop), done(std::move(done)) {}

    asio::steady_timer deadline;
    Done done;
    runtime::Task task;
    // Connect has been asked of the service and has not failed: there may be
    // a link to take down if the attempt ends badly.
    bool link_asked = false;
    // ServicesResolved as last announced during this attempt.
    bool resolved = false;
    // The task waits for the services: from the question whether they are
    // resolved until they are. Meanwhile a link lost ends the attempt.
    bool watching = false;
    // Resumes the task once they are.
    Completion on_resolved;
  };

  using Characteristics = std::map<std::string, std::string>;  // lower-case UUID -> object

  struct Link {
    Characteristics characteristics;
  };

  static runtime::awaitable<void> run(std::shared_ptr<ClientCore> self,
                                      std::shared_ptr<Attempt> attempt);
  runtime::awaitable<void> open(std::shared_ptr<Attempt> attempt);
  runtime::awaitable<void> ask_link(std::shared_ptr<Attempt> attempt);
  runtime::awaitable<void> services_resolved(std::shared_ptr<Attempt> attempt);
  runtime::awaitable<Characteristics> characteristics();
  void end(std::shared_ptr<Attempt> attempt, std::exception_ptr error);
  void on_device_properties(const Properties& changed);
  void on_device_gone(const std::string& text, bool service_gone);
  void end_later(std::shared_ptr<Attempt> attempt, std::string text, bool service_gone);
  void link_down();
  void send_disconnect(Done done);
  void complete(Done done, std::exception_ptr error) {
    if (!done) return;
    asio::post(loop_, [done = std::move(done), error] { done(error); });
  }

  asio::io_context& loop_;
  // Not owned: calls waiting on the bus hold this object, so owning the bus
  // here would keep both alive for good.
  std::weak_ptr<BusSource> buses_;
  BusRef bus_;  // the bus of the latest connect
  const std::string path_;
  const std::vector<std::string> required_;
  std::function<void()> on_disconnect_;
  const double timeout_;

  // At most one of them at a time.
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<Link> link_;
};

namespace {

// The bound of a write without response. A healthy BlueZ answers it at once,
// as soon as the command is queued for the controller; playback writes every
// 0.09 s and waits for each write, so a wedged service must not hold one for
// long. Two seconds is still far beyond what a loaded machine takes, so a
// slow answer is not mistaken for a dead link (which a failed write means).
// A write with response also waits for the device, so it gets the longer
// bound of the other calls.
constexpr std::chrono::microseconds WRITE_COMMAND_TIMEOUT = std::chrono::seconds(2);

std::exception_ptr failure(const std::string& text) { return std::make_exception_ptr(Error(text)); }

void device_interface(Writer& args) { args.string(DEVICE_IFACE); }

// Lower-case UUID -> object, for every characteristic below `device`.
std::map<std::string, std::string> characteristics_below(const ManagedObjects& objects,
                                                         const std::string& device) {
  std::map<std::string, std::string> found;
  for (const auto& [path, interfaces] : objects) {
    if (!is_below(path, device)) continue;
    auto characteristic = interfaces.find(CHARACTERISTIC_IFACE);
    if (characteristic == interfaces.end()) continue;
    if (auto uuid = string_property(characteristic->second, "UUID")) {
      found.emplace(lower_ascii(*uuid), path);
    }
  }
  return found;
}

}  // namespace

void ClientCore::connect(Done done) {
  if (attempt_ || link_) {
    complete(std::move(done),
             failure(link_ ? "already connected" : "a connect is already in progress"));
    return;
  }
  std::shared_ptr<Bus> bus;
  try {
    auto source = buses_.lock();
    if (!source) throw Error(BACKEND_GONE);
    bus = source->get();
  } catch (...) {
    complete(std::move(done), std::current_exception());
    return;
  }
  auto self = shared_from_this();
  bus->add_listener(self);
  bus_ = bus;
  auto attempt = std::make_shared<Attempt>(loop_, std::move(done));
  attempt_ = attempt;

  // One deadline bounds the whole connect: the link, the services and the
  // look-up of the characteristics.
  attempt->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_ > 0 ? timeout_ : 0.0)));
  attempt->deadline.async_wait([self, weak = std::weak_ptr<Attempt>(attempt)](
                                   const asio::error_code& ec) {
    auto attempt = weak.lock();
    if (ec || !attempt) return;
    self->end(attempt, failure("connect timed out after " +
                               seconds_text(std::chrono::duration<double>(self->timeout_)) + " s"));
  });
  attempt->task = runtime::spawn(loop_, run(self, attempt));
}

// The connect and its outcome. Every other end (the deadline, an
// abandonment) comes through end() too, which then cancels the task at the
// step where it stands.
runtime::awaitable<void> ClientCore::run(std::shared_ptr<ClientCore> self,
                                         std::shared_ptr<Attempt> attempt) {
  std::exception_ptr error;
  try {
    co_await self->open(attempt);
  } catch (const runtime::Cancelled&) {
    co_return;  // ended already
  } catch (...) {
    error = std::current_exception();
  }
  self->end(attempt, error);
}

// The connect, top to bottom.
runtime::awaitable<void> ClientCore::open(std::shared_ptr<Attempt> attempt) {
  // The owner of org.bluez, once its signals are sure to reach us.
  co_await bus_.service_owner();
  co_await ask_link(attempt);
  if (!attempt->resolved) co_await services_resolved(attempt);
  Characteristics found = co_await characteristics();
  for (const auto& uuid : required_) {
    if (!found.count(lower_ascii(uuid))) throw Error("the device has no characteristic " + uuid);
  }
  link_ = std::make_shared<Link>(Link{std::move(found)});
}

// The service may make the link after the attempt has ended (and after the
// Disconnect that ending sent): Connect's answer is still awaited a while past
// the deadline, and heard whether or not the task still waits for it, by a
// handler that holds neither the attempt nor the client, so that such a link
// is taken down too.
runtime::awaitable<void> ClientCore::ask_link(std::shared_ptr<Attempt> attempt) {
  attempt->link_asked = true;
  std::function<void(std::exception_ptr)> answered =
      [weak_self = weak_from_this(), weak_attempt = std::weak_ptr(attempt), bus = bus_,
       path = path_](std::exception_ptr error) {
        auto self = weak_self.lock();
        auto attempt = weak_attempt.lock();
        if (self && attempt && attempt == self->attempt_) {
          if (error) attempt->link_asked = false;  // no link was made
        } else if (!error && !(self && (self->attempt_ || self->link_))) {
          // Nobody wants this link (a later connect of this client would use it).
          bus.call(path, DEVICE_IFACE, "Disconnect", {}, [](std::exception_ptr, MessagePtr) {});
        }
      };
  co_await bus_.ask(path_, DEVICE_IFACE, "Connect", {},
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::duration<double>(timeout_)) +
                        CALL_TIMEOUT,
                    std::move(answered));
}

// The services may have been resolved before this attempt began, and then no
// change will be announced: ask, and hear the changes meanwhile. An
// announcement wins over the answer, which the task reads only later.
runtime::awaitable<void> ClientCore::services_resolved(std::shared_ptr<Attempt> attempt) {
  attempt->watching = true;
  const MessagePtr reply = co_await bus_.ask(path_, PROPERTIES_IFACE, "GetAll", device_interface);
  const Properties props = Reader(reply.get()).properties();
  if (attempt->watching) {
    if (bool_property(props, "Connected") == false) {
      throw Error("the device disconnected while connecting");
    }
    if (bool_property(props, "ServicesResolved") == true) attempt->resolved = true;
    if (!attempt->resolved) {
      std::function<void(Completion)> resolved = [attempt](Completion done) {
        attempt->on_resolved = std::move(done);
      };
      co_await runtime::wait_for(std::move(resolved));
    }
  }
  attempt->watching = false;
}

runtime::awaitable<ClientCore::Characteristics> ClientCore::characteristics() {
  const MessagePtr tree = co_await bus_.ask("/", OBJECT_MANAGER_IFACE, "GetManagedObjects");
  co_return characteristics_below(Reader(tree.get()).objects(), path_);
}

void ClientCore::end(std::shared_ptr<Attempt> attempt, std::exception_ptr error) {
  if (!attempt || attempt != attempt_) return;  // ended already
  attempt_.reset();
  attempt->deadline.cancel();
  attempt->on_resolved = nullptr;
  attempt->task.cancel();
  if (error && attempt->link_asked) {
    // Whatever the service has made of this attempt is not left behind: a
    // toy that stays connected would not advertise for the next scan.
    send_disconnect(nullptr);
  }
  complete(std::move(attempt->done), error);
}

void ClientCore::write(const std::string& uuid, std::vector<std::uint8_t> data, bool response,
                       Done done) {
  if (!link_) {
    complete(std::move(done), failure("not connected"));
    return;
  }
  auto it = link_->characteristics.find(lower_ascii(uuid));
  if (it == link_->characteristics.end()) {
    complete(std::move(done), failure("the device has no characteristic " + uuid));
    return;
  }
  auto self = shared_from_this();
  bus_.call(
      it->second, CHARACTERISTIC_IFACE, "WriteValue",
      [data = std::move(data), response](Writer& args) {
        args.bytes(data).options({{"type", response ? "request" : "command"}});
      },
      [self, done = std::move(done)](std::exception_ptr error, MessagePtr) mutable {
        self->complete(std::move(done), error);
      },
      response ? CALL_TIMEOUT : WRITE_COMMAND_TIMEOUT);
}

void ClientCore::disconnect(Done done) {
  if (auto attempt = attempt_) {
    const bool asked = std::exchange(attempt->link_asked, false);
    end(attempt, failure("disconnected while connecting"));
    // Whatever link the attempt made is taken down before this completes.
    if (asked) return send_disconnect(std::move(done));
    return complete(std::move(done), nullptr);
  }
  if (!link_) return complete(std::move(done), nullptr);
  auto self = shared_from_this();
  bus_.call(
      path_, DEVICE_IFACE, "Disconnect", {},
      [self, link = link_, done = std::move(done)](std::exception_ptr error, MessagePtr) mutable {
        // The service may answer before it announces the link's end,
        // or announce nothing: the link is down either way, and the
        // callback comes before this completion.
        if (self->link_ == link) self->link_down();
        self->complete(std::move(done), error);
      });
}

void ClientCore::send_disconnect(Done done) {
  auto self = shared_from_this();
  bus_.call(path_, DEVICE_IFACE, "Disconnect", {},
            [self, done = std::move(done)](std::exception_ptr error, MessagePtr) mutable {
              self->complete(std::move(done), error);
            });
}

void ClientCore::link_down() {
  link_.reset();
  if (!on_disconnect_) return;
  asio::post(loop_, [callback = on_disconnect_] { callback(); });
}

void ClientCore::abandon() {
  on_disconnect_ = nullptr;  // nobody is left to tell
  if (link_) {
    link_.reset();
    send_disconnect(nullptr);
  } else if (attempt_) {
    end(attempt_, failure("the client was closed"));
  }
}

void ClientCore::on_properties_changed(const std::string& path, const std::string& interface,
                                       const Properties& changed,
                                       const std::vector<std::string>& /*invalidated*/) {
  if (path == path_ && interface == DEVICE_IFACE) on_device_properties(changed);
}

void ClientCore::on_device_properties(const Properties& changed) {
  const auto connected = bool_property(changed, "Connected");
  if (link_) {
    if (connected == false) link_down();
    return;
  }
  auto attempt = attempt_;
  if (!attempt) return;
  if (auto resolved = bool_property(changed, "ServicesResolved")) attempt->resolved = *resolved;
  // The rest counts only while the task waits for the services: not before
  // Connect has answered, nor during the look-up.
  if (!attempt->watching) return;
  if (connected == false)
    return end_later(attempt, "the device disconnected while connecting", false);
  if (!attempt->resolved) return;
  attempt->watching = false;
  if (attempt->on_resolved) std::exchange(attempt->on_resolved, nullptr)(nullptr);
}

void ClientCore::on_interfaces_removed(const std::string& path,
                                       const std::vector<std::string>& interfaces) {
  if (path != path_) return;
  if (std::find(interfaces.begin(), interfaces.end(), DEVICE_IFACE) != interfaces.end()) {
    on_device_gone("the device went away", false);
  }
}

void ClientCore::on_service_lost() {
  on_device_gone("the Bluetooth service (org.bluez) went away", true);
}

void ClientCore::on_device_gone(const std::string& text, bool service_gone) {
  if (link_) {
    link_down();
  } else if (attempt_) {
    end_later(attempt_, text, service_gone);
  }
}

// News from the bus that ends a connect takes its turn on the loop, as the
// outcome of a step does (the task resumes a turn after the answer), so that
// whichever came first is what the connect reports.
void ClientCore::end_later(std::shared_ptr<Attempt> attempt, std::string text, bool service_gone) {
  asio::post(loop_, [self = shared_from_this(), attempt, text = std::move(text), service_gone] {
    if (attempt == self->attempt_) {
      if (service_gone) attempt->link_asked = false;  // nobody left to take a link down
      self->end(attempt, failure(text));
    } else if (self->link_ && !self->attempt_) {
      // The attempt made its link meanwhile: the news is of that link.
      self->link_down();
    }
  });
}

BluezClient::BluezClient(asio::io_context& loop, std::weak_ptr<BusSource> buses,
                         std::string device_path, std::vector<std::string> required,
                         std::function<void()> on_disconnect, double timeout)
    : core_(std::make_shared<ClientCore>(loop, std::move(buses), std::move(device_path),
                                         std::move(required), std::move(on_disconnect), timeout)) {}

BluezClient::~BluezClient() { core_->abandon(); }

void BluezClient::connect(Done done) { core_->connect(std::move(done)); }

void BluezClient::write_gatt_char(const std::string& uuid, std::vector<std::uint8_t> data,
                                  bool response, Done done) {
  core_->write(uuid, std::move(data), response, std::move(done));
}

void BluezClient::disconnect(Done done) { core_->disconnect(std::move(done)); }

}  // namespace ble::bluez
