#include "ble/bluez/bus.h"

#include <asio/post.hpp>

#include <sdbus-c++/Error.h>

#include <poll.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>

namespace ble::bluez {
namespace {

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";

// Messages handled in one turn before the loop's other work gets its turn.
constexpr int DISPATCH_BATCH = 64;

constexpr const char* NOT_RUNNING = "the Bluetooth service (org.bluez) is not running";

constexpr const char* NO_REPLY = "org.freedesktop.DBus.Error.NoReply";

// What the daemon routes here: everything org.bluez's owner broadcasts, and
// the changes of that owner. Each handler checks the sender again, since the
// filter hears every signal that reaches the connection.
constexpr const char* SERVICE_RULE = "type='signal',sender='org.bluez'";
constexpr const char* OWNER_RULE =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'";

std::string describe(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
}

std::string seconds_text(std::chrono::microseconds timeout) {
  std::ostringstream out;
  out << std::chrono::duration<double>(timeout).count();
  return out.str();
}

}  // namespace

std::exception_ptr to_error(const sdbus::Error& error) {
  const auto& name = error.getName();
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return std::make_exception_ptr(Error(NOT_RUNNING));
  }
  return std::make_exception_ptr(Error(describe(error)));
}

std::shared_ptr<Bus> Bus::open(asio::io_context& loop) {
  try {
    auto bus = std::make_shared<Bus>(Private{}, loop, sdbus::createSystemBusConnection());
    bus->start_watching();
    return bus;
  } catch (const sdbus::Error& e) {
    throw Error("cannot connect to the system bus: " + describe(e));
  }
}

Bus::Bus(Private, asio::io_context& loop, std::unique_ptr<sdbus::IConnection> connection)
    : loop_(loop), connection_(std::move(connection)), fd_(loop), timer_(loop) {}

Bus::~Bus() {
  // sd-bus owns the descriptor and closes it with the connection.
  if (fd_.is_open()) fd_.release();
}

void Bus::start_watching() {
  daemon_ = sdbus::createProxy(*connection_, DAEMON, DAEMON_PATH);
  // The filter runs only while this Bus dispatches, and goes with it.
  filter_ = std::make_unique<SignalFilter>(daemon_->createMethodCall(DAEMON, "AddMatch"),
                                           [this](sdbus::Message& signal) { on_signal(signal); });
  fd_.assign(connection_->getEventLoopPollData().fd);
  // The daemon handles one connection's messages in order, so both rules are
  // in force before anything sent after them; find_service still waits for
  // the answers, to report a refusal instead of a scan that hears nothing.
  subscribing_ = 2;
  subscribe(SERVICE_RULE);
  subscribe(OWNER_RULE);
}

void Bus::subscribe(const std::string& rule) {
  send(
      *daemon_, false, DAEMON, "AddMatch", [rule](sdbus::MethodCall& call) { call << rule; },
      [weak = weak_from_this()](std::exception_ptr error, sdbus::MethodReply&) {
        if (auto bus = weak.lock()) bus->subscribed(error);
      },
      CALL_TIMEOUT);
}

void Bus::subscribed(std::exception_ptr error) {
  if (subscribing_ == 0) return;  // settled already
  if (!error && --subscribing_ > 0) return;
  subscribing_ = 0;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      subscribe_error_ = std::make_exception_ptr(
          Error(std::string("cannot subscribe to the signals of org.bluez: ") + e.what()));
    } catch (...) {
      subscribe_error_ = error;
    }
  }
  auto waiting = std::move(subscribe_waiters_);
  subscribe_waiters_.clear();
  for (auto& done : waiting) {
    try {
      done(subscribe_error_);
    } catch (...) {
    }
  }
  // Without signals, no scan or connect could work on this connection: the
  // next one opens another.
  if (subscribe_error_) close();
}

void Bus::kick() {
  if (pump_posted_ || closed_) return;
  pump_posted_ = true;
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto bus = weak.lock()) bus->pump();
  });
}

void Bus::pump() {
  pump_posted_ = false;
  if (closed_) return;
  auto keep = shared_from_this();  // a handler may drop every other owner
  try {
    for (int handled = 0; connection_->processPendingRequest();) {
      if (closed_) return;  // a handler gave the connection up
      if (++handled == DISPATCH_BATCH) {
        kick();
        return;
      }
    }
    if (!closed_) arm();
  } catch (const std::exception&) {
    // sd-bus reports a connection that has gone as a processing error, after
    // it has failed the calls it was waiting for.
    close();
  }
}

void Bus::arm() {
  const auto poll = connection_->getEventLoopPollData();
  if (poll.events & POLLIN) wait_ready(asio::posix::descriptor_base::wait_read, &Bus::reading_);
  if (poll.events & POLLOUT) wait_ready(asio::posix::descriptor_base::wait_write, &Bus::writing_);
  if (poll.timeout_usec == 0) {
    kick();  // messages already read and waiting
  } else if (poll.timeout_usec == std::numeric_limits<std::uint64_t>::max()) {
    timer_.cancel();
  } else {
    // sd-bus gives an absolute CLOCK_MONOTONIC time, the steady clock's.
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(poll.timeout_usec))));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto bus = weak.lock()) bus->pump();
    });
  }
}

// Pumps once the descriptor is ready for `what`; one wait of each kind at a
// time, marked by the flag `waiting`.
void Bus::wait_ready(asio::posix::descriptor_base::wait_type what, bool Bus::*waiting) {
  if (this->*waiting) return;
  this->*waiting = true;
  fd_.async_wait(what, [weak = weak_from_this(), waiting](const asio::error_code& ec) {
    auto bus = weak.lock();
    if (!bus) return;
    (*bus).*waiting = false;
    if (ec != asio::error::operation_aborted) bus->pump();
  });
}

void Bus::close() {
  if (closed_) return;
  closed_ = true;
  owner_.clear();
  timer_.cancel();
  if (fd_.is_open()) fd_.release();
  auto waiting = std::move(pending_);
  pending_.clear();
  auto lost = std::make_exception_ptr(Error("lost the connection to the system bus"));
  for (auto& [id, handler] : waiting) {
    sdbus::MethodReply none;
    try {
      handler(lost, none);
    } catch (...) {
    }
  }
  tell([](Listener& l) { l.on_service_lost(); });
}

void Bus::find_service(std::function<void(std::exception_ptr)> done) {
  if (subscribing_ > 0) {
    // Run by this Bus itself, so `this` is still there.
    subscribe_waiters_.push_back([this, done = std::move(done)](std::exception_ptr error) mutable {
      if (error) return done(error);
      ask_owner(std::move(done));
    });
    return;
  }
  if (subscribe_error_ || closed_) {
    auto error = subscribe_error_
                     ? subscribe_error_
                     : std::make_exception_ptr(Error("lost the connection to the system bus"));
    asio::post(loop_, [done = std::move(done), error] { done(error); });
    return;
  }
  ask_owner(std::move(done));
}

void Bus::ask_owner(std::function<void(std::exception_ptr)> done) {
  send(
      *daemon_, false, DAEMON, "GetNameOwner",
      [](sdbus::MethodCall& call) { call << std::string(SERVICE); },
      [weak = weak_from_this(), done = std::move(done)](std::exception_ptr error,
                                                        sdbus::MethodReply& reply) {
        if (error) return done(error);
        std::string owner;
        read_args(reply, owner);
        if (auto bus = weak.lock()) bus->owner_ = owner;
        done(nullptr);
      },
      CALL_TIMEOUT);
}

void Bus::call(const std::string& path, const std::string& interface, const std::string& method,
               const ArgsWriter& args, ReplyHandler on_reply, std::chrono::microseconds timeout) {
  if (closed_) {
    asio::post(loop_, [on_reply = std::move(on_reply)] {
      sdbus::MethodReply none;
      on_reply(std::make_exception_ptr(Error("lost the connection to the system bus")), none);
    });
    return;
  }
  send(proxy(path), true, interface, method, args, std::move(on_reply), timeout);
}

void Bus::send(sdbus::IProxy& proxy, bool from_service, const std::string& interface,
               const std::string& method, const ArgsWriter& args, ReplyHandler on_reply,
               std::chrono::microseconds timeout) {
  const auto id = next_call_++;
  pending_.emplace(id, std::move(on_reply));
  std::weak_ptr<Bus> weak = weak_from_this();
  // Never sd-bus's default: every call carries a bound. sd-bus fails a call
  // that outlives it with a NoReply error of its own, told apart from the
  // daemon's NoReply (the peer left) by the time.
  if (timeout <= std::chrono::microseconds(0)) timeout = CALL_TIMEOUT;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string unanswered = std::string(from_service ? SERVICE : "the bus daemon") +
                                 " did not answer " + method + " within " + seconds_text(timeout) +
                                 " s";
  try {
    auto call = proxy.createMethodCall(interface, method);
    if (args) args(call);
    proxy.callMethod(
        call,
        [weak, id, from_service, deadline, unanswered](sdbus::MethodReply& reply,
                                                       const sdbus::Error* error) {
          auto bus = weak.lock();
          if (!bus) return;
          std::exception_ptr failure;
          if (error && error->getName() == NO_REPLY &&
              std::chrono::steady_clock::now() >= deadline) {
            failure = std::make_exception_ptr(Error(unanswered));
          } else if (error) {
            failure = to_error(*error);
          }
          bus->deliver(id, reply, failure, from_service);
        },
        static_cast<std::uint64_t>(timeout.count()));
    kick();
  } catch (const sdbus::Error& e) {
    // Not sent; the handler still runs later, never inside this call.
    asio::post(loop_, [weak, id, error = to_error(e)] {
      sdbus::MethodReply none;
      if (auto bus = weak.lock()) bus->deliver(id, none, error, false);
    });
  }
}

void Bus::deliver(std::uint64_t id, sdbus::MethodReply& reply, std::exception_ptr failure,
                  bool from_service) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto handler = std::move(it->second);
  pending_.erase(it);
  if (!failure) {
    // A successful reply counts only from the peer that was asked.
    const std::string expected = from_service ? owner_ : DAEMON;
    if (expected.empty() || reply.getSender() != expected) {
      failure = std::make_exception_ptr(Error("a reply did not come from org.bluez"));
    }
  }
  const bool was_failure = static_cast<bool>(failure);
  try {
    handler(failure, reply);
    return;
  } catch (const sdbus::Error& e) {
    failure = to_error(e);
  } catch (...) {
    failure = std::current_exception();
  }
  if (was_failure) return;
  try {
    handler(failure, reply);
  } catch (...) {
  }
}

sdbus::IProxy& Bus::proxy(const std::string& path) {
  auto& slot = proxies_[path];
  if (!slot) slot = sdbus::createProxy(*connection_, SERVICE, path);
  return *slot;
}

void Bus::add_listener(const std::shared_ptr<Listener>& listener) {
  for (const auto& known : listeners_) {
    if (!known.owner_before(listener) && !listener.owner_before(known)) return;
  }
  listeners_.push_back(listener);
}

std::vector<std::shared_ptr<Listener>> Bus::live_listeners() {
  std::vector<std::shared_ptr<Listener>> live;
  std::vector<std::weak_ptr<Listener>> kept;
  for (const auto& weak : listeners_) {
    if (auto listener = weak.lock()) {
      live.push_back(listener);
      kept.push_back(weak);
    }
  }
  listeners_ = std::move(kept);
  return live;
}

void Bus::on_signal(sdbus::Message& signal) {
  if (signal.getInterfaceName() == DAEMON && signal.getMemberName() == "NameOwnerChanged") {
    on_owner_changed(signal);
  } else {
    on_service_signal(signal);
  }
}

template <class Tell>
void Bus::tell(const Tell& what) {
  for (auto& listener : live_listeners()) {
    try {
      what(*listener);
    } catch (...) {
    }
  }
}

void Bus::on_service_signal(sdbus::Message& signal) {
  try {
    if (owner_.empty() || signal.getSender() != owner_) return;
    const auto interface = signal.getInterfaceName();
    const auto member = signal.getMemberName();
    if (interface == PROPERTIES_IFACE && member == "PropertiesChanged") {
      std::string changed_interface;
      Properties changed;
      std::vector<std::string> invalidated;
      read_args(signal, changed_interface, changed, invalidated);
      const auto path = signal.getPath();
      tell([&](Listener& l) {
        l.on_properties_changed(path, changed_interface, changed, invalidated);
      });
    } else if (interface == OBJECT_MANAGER_IFACE && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces interfaces;
      read_args(signal, path, interfaces);
      tell([&](Listener& l) { l.on_interfaces_added(path, interfaces); });
    } else if (interface == OBJECT_MANAGER_IFACE && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> interfaces;
      read_args(signal, path, interfaces);
      tell([&](Listener& l) { l.on_interfaces_removed(path, interfaces); });
    }
  } catch (...) {
    // A signal that cannot be read tells nothing.
  }
}

void Bus::on_owner_changed(sdbus::Message& signal) {
  try {
    if (signal.getSender() != DAEMON) return;
    std::string name, old_owner, new_owner;
    read_args(signal, name, old_owner, new_owner);
    if (name != SERVICE) return;
    const bool lost = !owner_.empty() && old_owner == owner_;
    owner_ = new_owner;
    if (lost) tell([](Listener& l) { l.on_service_lost(); });
  } catch (...) {
  }
}

void BusRef::find_service(std::function<void(std::exception_ptr)> done) const {
  if (auto bus = bus_.lock()) return bus->find_service(std::move(done));
  asio::post(*loop_,
             [done = std::move(done)] { done(std::make_exception_ptr(Error(BACKEND_GONE))); });
}

void BusRef::call(const std::string& path, const std::string& interface, const std::string& method,
                  const ArgsWriter& args, ReplyHandler on_reply,
                  std::chrono::microseconds timeout) const {
  if (auto bus = bus_.lock()) {
    return bus->call(path, interface, method, args, std::move(on_reply), timeout);
  }
  asio::post(*loop_, [on_reply = std::move(on_reply)] {
    sdbus::MethodReply none;
    on_reply(std::make_exception_ptr(Error(BACKEND_GONE)), none);
  });
}

std::shared_ptr<Bus> BusSource::get() {
  if (!bus_ || bus_->closed()) bus_ = Bus::open(loop_);
  return bus_;
}

}  // namespace ble::bluez
