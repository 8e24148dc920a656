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
#include "ble/bluez/message.h"
#include "ble/bluez/objects.h"
#include "ble/bluez/sd_bus.h"
#include "runtime/task.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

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
// The Bus decodes each signal once for every listener, from the two matches
// it holds (what org.bluez broadcasts, and the changes of its owner).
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

// Outcome of a method call: on success `error` is null and `reply` holds the
// reply, positioned at its first argument; on failure `reply` is empty. A
// handler must not throw.
using ReplyHandler = std::function<void(std::exception_ptr error, MessagePtr reply)>;
// Appends a call's arguments; may throw, and the call then fails.
using ArgsWriter = std::function<void(Writer& args)>;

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
  struct Call;

 public:
  Bus(Private, asio::io_context& loop, BusPtr connection);

 private:
  static int on_reply_message(sd_bus_message* reply, void* call, sd_bus_error*);
  static int on_installed(sd_bus_message* reply, void* bus, sd_bus_error*);
  static int on_service_message(sd_bus_message* signal, void* bus, sd_bus_error*);
  static int on_owner_message(sd_bus_message* signal, void* bus, sd_bus_error*);

  void start_watching();
  void subscribe(const char* rule, sd_bus_message_handler_t on_signal, SlotPtr& match);
  void subscribed(std::exception_ptr error);
  void ask_owner(std::function<void(std::exception_ptr)> done);
  void kick();
  void pump();
  void arm();
  void wait_ready(asio::posix::descriptor_base::wait_type what, bool Bus::*waiting);
  void close();
  void send(bool from_service, const std::string& path, const std::string& interface,
            const std::string& method, const ArgsWriter& args, ReplyHandler on_reply,
            std::chrono::microseconds timeout);
  void deliver(std::uint64_t id, sd_bus_message* reply);
  void fail_later(std::uint64_t id, std::exception_ptr error);
  void on_service_signal(sd_bus_message* signal);
  void on_owner_changed(sd_bus_message* signal);
  std::vector<std::shared_ptr<Listener>> live_listeners();
  template <class Tell>
  void tell(const Tell& what);

  asio::io_context& loop_;
  // Everything below that holds sd-bus objects goes before the connection.
  BusPtr connection_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  bool reading_ = false;
  bool writing_ = false;
  bool pump_posted_ = false;
  bool closed_ = false;

  // Unique name of the connection that owns org.bluez, empty when unknown.
  std::string owner_;

  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Call>> pending_;
  std::vector<std::weak_ptr<Listener>> listeners_;

  // The two matches; each is in force once the daemon has confirmed it.
  SlotPtr service_match_;
  SlotPtr owner_match_;
  // Confirmations not yet received; the first refusal settles it.
  int subscribing_ = 0;
  std::chrono::steady_clock::time_point subscribe_deadline_;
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

  // The same two as waits of the calling task: service_owner waits for
  // find_service, ask for a call and returns its reply. Each throws the
  // failure, or runtime::Cancelled when the task is cancelled first (the
  // answer, when it comes, is then dropped). `answered`, when given, hears
  // the call's outcome as it comes, also once the task waits no more.
  // Inside a task.
  runtime::awaitable<void> service_owner() const;
  runtime::awaitable<MessagePtr> ask(std::string path, std::string interface, std::string method,
                                     ArgsWriter args = {},
                                     std::chrono::microseconds timeout = CALL_TIMEOUT,
                                     std::function<void(std::exception_ptr)> answered = {}) const;

 private:
  asio::io_context* loop_;
  std::weak_ptr<Bus> bus_;
};

// "N" for a bound of N seconds, as the failure texts show it.
std::string seconds_text(std::chrono::duration<double> time);

}  // namespace ble::bluez
