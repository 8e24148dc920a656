#include "ble/bluez/client.h"

#include "ble/bluez/objects.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <utility>

namespace ble::bluez {

// The state of the link behind a BluezClient. It outlives the client while a
// call or a timer still refers to it.
class ClientCore : public Listener, public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(asio::io_context& loop, std::weak_ptr<BusSource> buses, std::string path,
             std::vector<std::string> required, std::function<void()> on_disconnect,
             double timeout)
      : loop_(loop),
        buses_(std::move(buses)),
        bus_(loop),
        path_(std::move(path)),
        required_(std::move(required)),
        on_disconnect_(std::move(on_disconnect)),
        timeout_(timeout),
        timer_(loop) {}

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
  enum class State { idle, connecting, up };

  bool connecting(std::uint64_t attempt) const {
    return state_ == State::connecting && attempt == attempt_;
  }
  void send_connect();
  void read_link_state();
  void on_device_properties(const Properties& changed);
  void find_characteristics();
  void finish_connect(std::map<std::string, std::string> characteristics);
  void fail_connect(const std::string& text) { fail_connect(std::make_exception_ptr(Error(text))); }
  void fail_connect(std::exception_ptr error);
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
  asio::steady_timer timer_;

  State state_ = State::idle;
  // Raised by every connect and every failed connect, so that late replies
  // of an attempt that has ended are recognised.
  std::uint64_t attempt_ = 0;
  // Raised by every link that comes up.
  std::uint64_t link_ = 0;
  Done connect_done_;
  // Connect has been asked of the service and has not failed: there may be a
  // link to take down if the attempt ends badly.
  bool connect_sent_ = false;
  bool connect_returned_ = false;
  bool resolved_ = false;
  bool looking_up_ = false;
  bool abandoned_ = false;
  // Lower-case UUID -> characteristic object, found when the link came up.
  std::map<std::string, std::string> characteristics_;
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

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

}  // namespace

void ClientCore::connect(Done done) {
  if (state_ != State::idle) {
    complete(std::move(done), std::make_exception_ptr(Error(
                                  state_ == State::up ? "already connected"
                                                      : "a connect is already in progress")));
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
  state_ = State::connecting;
  const auto attempt = ++attempt_;
  connect_done_ = std::move(done);
  connect_sent_ = connect_returned_ = resolved_ = looking_up_ = false;
  characteristics_.clear();

  // One deadline bounds the whole connect: the link, the services and the
  // look-up of the characteristics.
  timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_ > 0 ? timeout_ : 0.0)));
  timer_.async_wait([self, attempt](const asio::error_code& ec) {
    if (ec || !self->connecting(attempt)) return;
    self->fail_connect("connect timed out after " + seconds_text(self->timeout_) + " s");
  });

  bus_.find_service([self, attempt](std::exception_ptr error) {
    if (!self->connecting(attempt)) return;
    if (error) return self->fail_connect(error);
    self->send_connect();
  });
}

void ClientCore::send_connect() {
  connect_sent_ = true;
  auto self = shared_from_this();
  const auto attempt = attempt_;
  bus_.call(
      path_, DEVICE_IFACE, "Connect", {},
      [self, attempt](std::exception_ptr error, sdbus::MethodReply&) {
        if (!self->connecting(attempt)) return;
        if (error) {
          self->connect_sent_ = false;  // no link was made
          return self->fail_connect(error);
        }
        self->connect_returned_ = true;
        if (self->resolved_) return self->find_characteristics();
        // The services may have been resolved before this attempt began,
        // and then no change will be announced: ask.
        self->read_link_state();
      },
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeout_)));
}

void ClientCore::read_link_state() {
  auto self = shared_from_this();
  const auto attempt = attempt_;
  bus_.call(
      path_, PROPERTIES_IFACE, "GetAll",
      [](sdbus::MethodCall& call) { call << std::string(DEVICE_IFACE); },
      [self, attempt](std::exception_ptr error, sdbus::MethodReply& reply) {
        if (!self->connecting(attempt)) return;
        if (error) return self->fail_connect(error);
        Properties props;
        read_args(reply, props);
        self->on_device_properties(props);
      });
}

void ClientCore::on_device_properties(const Properties& changed) {
  const auto connected = bool_property(changed, "Connected");
  if (auto resolved = bool_property(changed, "ServicesResolved")) resolved_ = *resolved;
  if (state_ == State::up) {
    if (connected == false) link_down();
    return;
  }
  if (state_ != State::connecting || !connect_returned_ || looking_up_) return;
  if (connected == false) return fail_connect("the device disconnected while connecting");
  if (resolved_) find_characteristics();
}

void ClientCore::find_characteristics() {
  looking_up_ = true;
  auto self = shared_from_this();
  const auto attempt = attempt_;
  bus_.call("/", OBJECT_MANAGER_IFACE, "GetManagedObjects", {},
            [self, attempt](std::exception_ptr error, sdbus::MethodReply& reply) {
              if (!self->connecting(attempt)) return;
              if (error) return self->fail_connect(error);
              ManagedObjects objects;
              read_args(reply, objects);
              std::map<std::string, std::string> found;
              for (const auto& [path, interfaces] : objects) {
                if (!is_below(path, self->path_)) continue;
                auto characteristic = interfaces.find(CHARACTERISTIC_IFACE);
                if (characteristic == interfaces.end()) continue;
                if (auto uuid = string_property(characteristic->second, "UUID")) {
                  found.emplace(lower_ascii(*uuid), path);
                }
              }
              self->finish_connect(std::move(found));
            });
}

void ClientCore::finish_connect(std::map<std::string, std::string> characteristics) {
  for (const auto& uuid : required_) {
    if (!characteristics.count(lower_ascii(uuid))) {
      return fail_connect("the device has no characteristic " + uuid);
    }
  }
  characteristics_ = std::move(characteristics);
  state_ = State::up;
  ++link_;
  connect_sent_ = false;
  timer_.cancel();
  complete(std::move(connect_done_), nullptr);
}

void ClientCore::fail_connect(std::exception_ptr error) {
  state_ = State::idle;
  ++attempt_;
  timer_.cancel();
  looking_up_ = false;
  if (connect_sent_) {
    // Whatever the service has made of this attempt is not left behind: a
    // toy that stays connected would not advertise for the next scan.
    connect_sent_ = false;
    send_disconnect(nullptr);
  }
  complete(std::move(connect_done_), error);
}

void ClientCore::write(const std::string& uuid, std::vector<std::uint8_t> data, bool response,
                       Done done) {
  if (state_ != State::up) {
    complete(std::move(done), std::make_exception_ptr(Error("not connected")));
    return;
  }
  auto it = characteristics_.find(lower_ascii(uuid));
  if (it == characteristics_.end()) {
    complete(std::move(done),
             std::make_exception_ptr(Error("the device has no characteristic " + uuid)));
    return;
  }
  auto self = shared_from_this();
  bus_.call(
      it->second, CHARACTERISTIC_IFACE, "WriteValue",
      [data = std::move(data), response](sdbus::MethodCall& call) {
        call << data
             << std::map<std::string, sdbus::Variant>{
                    {"type", sdbus::Variant(std::string(response ? "request" : "command"))}};
      },
      [self, done = std::move(done)](std::exception_ptr error, sdbus::MethodReply&) mutable {
        self->complete(std::move(done), error);
      },
      response ? CALL_TIMEOUT : WRITE_COMMAND_TIMEOUT);
}

void ClientCore::disconnect(Done done) {
  switch (state_) {
    case State::idle:
      complete(std::move(done), nullptr);
      return;
    case State::connecting: {
      const bool sent = connect_sent_;
      connect_sent_ = false;
      fail_connect("disconnected while connecting");
      if (sent) {
        send_disconnect(std::move(done));
      } else {
        complete(std::move(done), nullptr);
      }
      return;
    }
    case State::up: {
      auto self = shared_from_this();
      const auto link = link_;
      bus_.call(path_, DEVICE_IFACE, "Disconnect", {},
                [self, link, done = std::move(done)](std::exception_ptr error,
                                                     sdbus::MethodReply&) mutable {
                  // The service may answer before it announces the link's
                  // end, or announce nothing: the link is down either way,
                  // and the callback comes before this completion.
                  if (self->state_ == State::up && self->link_ == link) self->link_down();
                  self->complete(std::move(done), error);
                });
      return;
    }
  }
}

void ClientCore::send_disconnect(Done done) {
  auto self = shared_from_this();
  bus_.call(path_, DEVICE_IFACE, "Disconnect", {},
            [self, done = std::move(done)](std::exception_ptr error, sdbus::MethodReply&) mutable {
              self->complete(std::move(done), error);
            });
}

void ClientCore::link_down() {
  state_ = State::idle;
  characteristics_.clear();
  if (abandoned_ || !on_disconnect_) return;
  asio::post(loop_, [callback = on_disconnect_] { callback(); });
}

void ClientCore::abandon() {
  abandoned_ = true;
  on_disconnect_ = nullptr;
  if (state_ == State::up) {
    state_ = State::idle;
    send_disconnect(nullptr);
  } else if (state_ == State::connecting) {
    fail_connect("the client was closed");
  }
}

void ClientCore::on_properties_changed(const std::string& path, const std::string& interface,
                                       const Properties& changed,
                                       const std::vector<std::string>& /*invalidated*/) {
  if (state_ == State::idle) return;
  if (path == path_ && interface == DEVICE_IFACE) on_device_properties(changed);
}

void ClientCore::on_interfaces_removed(const std::string& path,
                                       const std::vector<std::string>& interfaces) {
  if (state_ == State::idle || path != path_) return;
  if (std::find(interfaces.begin(), interfaces.end(), DEVICE_IFACE) != interfaces.end()) {
    on_device_gone("the device went away");
  }
}

void ClientCore::on_service_lost() {
  connect_sent_ = false;  // nobody left to take a link down
  on_device_gone("the Bluetooth service (org.bluez) went away");
}

void ClientCore::on_device_gone(const std::string& text) {
  if (state_ == State::up) {
    link_down();
  } else if (state_ == State::connecting) {
    fail_connect(text);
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
