// The system-bus connection of the BlueZ backend, driven by the worker loop.
//
// Loop only: made, called and destroyed on the loop's thread only. No other
// thread ever touches the connection: the loop watches the connection's file
// descriptor and its timeout, and lets sd-bus dispatch on that thread.
//
// Trust: method replies and signals are taken only from the connection that
// owns org.bluez (as learnt from the bus daemon), never from any other peer
// on the bus.
#pragma once

#include "ble/ble.h"
#include "ble/bluez/filter.h"
#include "ble/bluez/objects.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ble::bluez {

inline constexpr const char* SERVICE = "org.bluez";

inline constexpr const char* BACKEND_GONE = "the Bluetooth backend has closed";

// Told about what org.bluez announces, decoded. Loop only; called while the
// bus dispatches, so it must not throw.
//
// The Bus decodes each signal once for every listener. sdbus-c++'s typed
// proxies for these standard interfaces would subscribe each with a blocking
// AddMatch round trip; the Bus hears them through its filter instead.
class Listener {
 public:
  virtual ~Listener() = default;

  // org.freedesktop.DBus.Properties.PropertiesChanged of the object `path`.
  virtual void on_properties_changed(const std::string& /*path*/, const std::string& /*interface*/,
                                     const Properties& /*changed*/,
                                     const std::vector<std::string>& /*invalidated*/) {}

  // org.freedesktop.DBus.ObjectManager.InterfacesAdded and InterfacesRemoved.
  virtual void on_interfaces_added(const std::string& /*path*/, const Interfaces& /*interfaces*/) {}
  virtual void on_interfaces_removed(const std::string& /*path*/,
                                     const std::vector<std::string>& /*interfaces*/) {}

  // org.bluez lost its owner, or the bus connection closed: every object and
  // link the service held is gone.
  virtual void on_service_lost() = 0;
};

// The bound of every call that has no timeout of its own. BlueZ and the bus
// daemon answer these (the object tree, discovery filters, starting and
// stopping a discovery, a disconnect, a subscription) from their own state
// or after a few controller commands, well within a second even on a busy
// machine; a call still unanswered after this long comes from a wedged
// daemon, and waiting sd-bus's default 25 s for it would only hold up the
// scan, the connect or the disconnect behind it.
inline constexpr std::chrono::microseconds CALL_TIMEOUT = std::chrono::seconds(5);

// Outcome of a method call: error is null on success. A reply whose
// contents cannot be read is an error too: if the handler throws while it
// reads a successful reply, it is called once more with that error. So a
// handler reads everything first and then acts, and its acting never throws.
using ReplyHandler = std::function<void(std::exception_ptr error, sdbus::MethodReply& reply)>;
using ArgsWriter = std::function<void(sdbus::MethodCall& call)>;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // Opens the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the system's default
  // socket) and starts watching it. Throws ble::Error when there is none.
  // The subscription to the service's signals is asked for without waiting
  // for the bus daemon's answer; find_service waits for it instead.
  static std::shared_ptr<Bus> open(asio::io_context& loop);

  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The connection has closed; every call still waiting has failed, and
  // nothing more will be delivered.
  bool closed() const { return closed_; }

  // Asks the bus daemon who owns org.bluez now; fails when nobody does. Asks
  // only once the daemon has confirmed the subscription to the service's
  // signals (and fails when it refused), so that whatever the caller does
  // next is announced to it. `done` runs on the loop, later, once (unless
  // the Bus is destroyed first).
  void find_service(std::function<void(std::exception_ptr)> done);

  // Calls `interface.method` on the object `path` of org.bluez. The handler
  // runs on the loop, later, exactly once (unless the Bus is destroyed
  // first). A call unanswered after `timeout` fails with a text that names
  // the method and the bound.
  void call(const std::string& path, const std::string& interface, const std::string& method,
            const ArgsWriter& args, ReplyHandler on_reply,
            std::chrono::microseconds timeout = CALL_TIMEOUT);

  // The listener hears every trusted signal of org.bluez until it expires.
  // Adding the same listener again changes nothing.
  void add_listener(const std::shared_ptr<Listener>& listener);

 private:
  struct Private {};

 public:
  Bus(Private, asio::io_context& loop, std::unique_ptr<sdbus::IConnection> connection);

 private:
  void start_watching();
  void subscribe(const std::string& rule);
  void subscribed(std::exception_ptr error);
  void ask_owner(std::function<void(std::exception_ptr)> done);
  void on_signal(sdbus::Message& signal);
  void kick();
  void pump();
  void arm();
  void wait_ready(asio::posix::descriptor_base::wait_type what, bool Bus::*waiting);
  void close();
  void send(sdbus::IProxy& proxy, bool from_service, const std::string& interface,
            const std::string& method, const ArgsWriter& args, ReplyHandler on_reply,
            std::chrono::microseconds timeout);
  void deliver(std::uint64_t id, sdbus::MethodReply& reply, std::exception_ptr failure,
               bool from_service);
  sdbus::IProxy& proxy(const std::string& path);
  void on_service_signal(sdbus::Message& signal);
  void on_owner_changed(sdbus::Message& signal);
  std::vector<std::shared_ptr<Listener>> live_listeners();
  template <class Tell>
  void tell(const Tell& what);

  asio::io_context& loop_;
  std::unique_ptr<sdbus::IConnection> connection_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  bool reading_ = false;
  bool writing_ = false;
  bool pump_posted_ = false;
  bool closed_ = false;

  // Unique name of the connection that owns org.bluez, empty when unknown.
  std::string owner_;

  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, ReplyHandler> pending_;
  std::unique_ptr<sdbus::IProxy> daemon_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::unique_ptr<SignalFilter> filter_;
  std::vector<std::weak_ptr<Listener>> listeners_;

  // AddMatch calls not yet answered; the first refusal settles it.
  int subscribing_ = 0;
  std::exception_ptr subscribe_error_;
  // find_service calls waiting for the subscription to settle.
  std::vector<std::function<void(std::exception_ptr)>> subscribe_waiters_;
};

// Opens the bus at first use, and again after it has closed. Loop only.
class BusSource {
 public:
  explicit BusSource(asio::io_context& loop) : loop_(loop) {}

  // The open bus; throws ble::Error when there is no system bus.
  std::shared_ptr<Bus> get();

 private:
  asio::io_context& loop_;
  std::shared_ptr<Bus> bus_;
};

// The bus as held by those whose waiting calls the Bus keeps alive: weakly,
// since holding it strongly would keep both for good. Once the Bus has gone,
// calls fail with "the Bluetooth backend has closed" (later, as ever).
// Loop only.
class BusRef {
 public:
  explicit BusRef(asio::io_context& loop, std::weak_ptr<Bus> bus = {})
      : loop_(&loop), bus_(std::move(bus)) {}

  BusRef& operator=(const std::shared_ptr<Bus>& bus) {
    bus_ = bus;
    return *this;
  }

  // As Bus::find_service and Bus::call.
  void find_service(std::function<void(std::exception_ptr)> done) const;
  void call(const std::string& path, const std::string& interface, const std::string& method,
            const ArgsWriter& args, ReplyHandler on_reply,
            std::chrono::microseconds timeout = CALL_TIMEOUT) const;

 private:
  asio::io_context* loop_;
  std::weak_ptr<Bus> bus_;
};

// Makes a ble::Error from a D-Bus error, with the error's own text.
std::exception_ptr to_error(const sdbus::Error& error);

// Reads the arguments of a message, failing when they are missing or of
// another type.
template <class... T>
void read_args(sdbus::Message& message, T&... values) {
  (message >> ... >> values);
  if (!message) throw ble::Error("unexpected message contents from org.bluez");
}

}  // namespace ble::bluez
