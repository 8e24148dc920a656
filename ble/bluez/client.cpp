#include "ble/bluez/client.h"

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
    // Resumes the task while it waits for the services.
    Completion on_resolved;
  };

  struct Link {
    // Lower-case UUID -> characteristic object.
    std::map<std::string, std::string> characteristics;
  };

  static runtime::awaitable<void> open(std::shared_ptr<ClientCore> self,
                                       std::shared_ptr<Attempt> attempt);
  runtime::awaitable<void> step(const std::shared_ptr<Attempt>& attempt,
                                std::function<void(Completion)> start);
  void end(std::shared_ptr<Attempt> attempt, std::exception_ptr error);
  void on_device_properties(const Properties& changed);
  void on_device_gone(const std::string& text);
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
  attempt->task = runtime::spawn(loop_, open(self, attempt));
}

// The connect, top to bottom. Its ends are all in end(): a failed step ends
// the attempt as it fails (see step), as do the deadline and an abandonment,
// and the task is then cancelled at the wait where it stands.
runtime::awaitable<void> ClientCore::open(std::shared_ptr<ClientCore> self,
                                          std::shared_ptr<Attempt> attempt) {
  // The owner of org.bluez, once its signals are sure to reach us.
  std::function<void(Completion)> find_service = [self](Completion done) {
    self->bus_.find_service(std::move(done));
  };
  co_await self->step(attempt, std::move(find_service));

  attempt->link_asked = true;
  std::function<void(Completion)> connect = [self, attempt](Completion done) {
    // The service may make the link after the attempt has ended (and after
    // the Disconnect that ending sent): the reply is still awaited a while
    // past the deadline, holding neither the attempt nor the client, so that
    // such a link is taken down too.
    self->bus_.call(
        self->path_, DEVICE_IFACE, "Connect", {},
        [weak_self = self->weak_from_this(), weak_attempt = std::weak_ptr(attempt),
         bus = self->bus_, path = self->path_,
         done = std::move(done)](std::exception_ptr error, MessagePtr) {
          auto self = weak_self.lock();
          auto attempt = weak_attempt.lock();
          if (self && attempt && attempt == self->attempt_) {
            if (error) attempt->link_asked = false;  // no link was made
          } else if (!error && !(self && (self->attempt_ || self->link_))) {
            // Nobody wants this link (a later connect of this client would use it).
            bus.call(path, DEVICE_IFACE, "Disconnect", {}, [](std::exception_ptr, MessagePtr) {});
          }
          done(error);
        },
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(self->timeout_)) +
            CALL_TIMEOUT);
  };
  co_await self->step(attempt, std::move(connect));

  if (!attempt->resolved) {
    // The services may have been resolved before this attempt began, and
    // then no change will be announced: ask, and hear the changes meanwhile.
    std::function<void(Completion)> resolved = [self, attempt](Completion done) {
      attempt->on_resolved = std::move(done);
      self->bus_.call(
          self->path_, PROPERTIES_IFACE, "GetAll", [](Writer& args) { args.string(DEVICE_IFACE); },
          [self, attempt](std::exception_ptr error, MessagePtr reply) {
            Properties props;
            if (!error) {
              try {
                props = Reader(reply.get()).properties();
              } catch (...) {
                error = std::current_exception();
              }
            }
            if (error) return self->end(attempt, error);
            if (attempt == self->attempt_) self->on_device_properties(props);
          });
    };
    co_await self->step(attempt, std::move(resolved));
  }

  auto found = std::make_shared<std::map<std::string, std::string>>();
  std::function<void(Completion)> look_up = [self, found](Completion done) {
    self->bus_.call(
        "/", OBJECT_MANAGER_IFACE, "GetManagedObjects", {},
        [self, found, done = std::move(done)](std::exception_ptr error, MessagePtr reply) {
          if (error) return done(error);
          try {
            *found = characteristics_below(Reader(reply.get()).objects(), self->path_);
          } catch (...) {
            return done(std::current_exception());
          }
          done(nullptr);
        });
  };
  co_await self->step(attempt, std::move(look_up));

  for (const auto& uuid : self->required_) {
    if (!found->count(lower_ascii(uuid))) {
      self->end(attempt, failure("the device has no characteristic " + uuid));
      co_return;
    }
  }
  self->link_ = std::make_shared<Link>(Link{std::move(*found)});
  self->end(attempt, nullptr);
}

// Waits for one step of the connect. A step that fails ends the attempt there
// and then, so that whichever comes first of it, the deadline and an
// abandonment is what the connect reports.
runtime::awaitable<void> ClientCore::step(const std::shared_ptr<Attempt>& attempt,
                                          std::function<void(Completion)> start) {
  return runtime::wait_for([weak_self = weak_from_this(), weak_attempt = std::weak_ptr(attempt),
                            start = std::move(start)](Completion resume) {
    start([weak_self, weak_attempt, resume = std::move(resume)](std::exception_ptr error) {
      auto self = weak_self.lock();
      auto attempt = weak_attempt.lock();
      if (error && self && attempt) self->end(attempt, error);
      resume(error);
    });
  });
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
  if (!attempt->on_resolved) return;
  if (connected == false) return end(attempt, failure("the device disconnected while connecting"));
  if (attempt->resolved) std::exchange(attempt->on_resolved, nullptr)(nullptr);
}

void ClientCore::on_interfaces_removed(const std::string& path,
                                       const std::vector<std::string>& interfaces) {
  if (path != path_) return;
  if (std::find(interfaces.begin(), interfaces.end(), DEVICE_IFACE) != interfaces.end()) {
    on_device_gone("the device went away");
  }
}

void ClientCore::on_service_lost() {
  if (attempt_) attempt_->link_asked = false;  // nobody left to take a link down
  on_device_gone("the Bluetooth service (org.bluez) went away");
}

void ClientCore::on_device_gone(const std::string& text) {
  if (link_) {
    link_down();
  } else if (attempt_) {
    end(attempt_, failure(text));
  }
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
