#include "ble/bluez/bus.h"

#include <asio/post.hpp>

#include <sdbus-c++/Error.h>

#include <poll.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace ble::bluez {
namespace {

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";

// Messages handled in one turn before the loop's other work gets its turn.
constexpr int DISPATCH_BATCH = 64;

constexpr const char* NOT_RUNNING = "the Bluetooth service (org.bluez) is not running";

std::string describe(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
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
  std::weak_ptr<Bus> weak = weak_from_this();
  // The daemon delivers only what org.bluez's owner sends; each handler
  // checks the sender again, since another match could let more through.
  matches_.push_back(connection_->addMatch("type='signal',sender='org.bluez'",
                                           [weak](sdbus::Message& signal) {
                                             if (auto bus = weak.lock()) bus->on_service_signal(signal);
                                           }));
  matches_.push_back(connection_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
      [weak](sdbus::Message& signal) {
        if (auto bus = weak.lock()) bus->on_owner_changed(signal);
      }));
  fd_.assign(connection_->getEventLoopPollData().fd);
  kick();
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
      if (++handled == DISPATCH_BATCH) {
        kick();
        return;
      }
    }
    arm();
  } catch (const std::exception&) {
    // sd-bus reports a connection that has gone as a processing error, after
    // it has failed the calls it was waiting for.
    close();
  }
}

void Bus::arm() {
  const auto poll = connection_->getEventLoopPollData();
  std::weak_ptr<Bus> weak = weak_from_this();
  if ((poll.events & POLLIN) && !reading_) {
    reading_ = true;
    fd_.async_wait(asio::posix::descriptor_base::wait_read, [weak](const asio::error_code& ec) {
      auto bus = weak.lock();
      if (!bus) return;
      bus->reading_ = false;
      if (ec != asio::error::operation_aborted) bus->pump();
    });
  }
  if ((poll.events & POLLOUT) && !writing_) {
    writing_ = true;
    fd_.async_wait(asio::posix::descriptor_base::wait_write, [weak](const asio::error_code& ec) {
      auto bus = weak.lock();
      if (!bus) return;
      bus->writing_ = false;
      if (ec != asio::error::operation_aborted) bus->pump();
    });
  }
  if (poll.timeout_usec == 0) {
    kick();  // messages already read and waiting
  } else if (poll.timeout_usec == std::numeric_limits<std::uint64_t>::max()) {
    timer_.cancel();
  } else {
    // sd-bus gives an absolute CLOCK_MONOTONIC time, the steady clock's.
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(poll.timeout_usec))));
    timer_.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto bus = weak.lock()) bus->pump();
    });
  }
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
  for (auto& listener : live_listeners()) listener->on_service_lost();
}

void Bus::find_service(std::function<void(std::exception_ptr)> done) {
  send(*daemon_, false, DAEMON, "GetNameOwner",
       [](sdbus::MethodCall& call) { call << std::string(SERVICE); },
       [weak = weak_from_this(), done = std::move(done)](std::exception_ptr error,
                                                         sdbus::MethodReply& reply) {
         if (error) return done(error);
         std::string owner;
         read_args(reply, owner);
         if (auto bus = weak.lock()) bus->owner_ = owner;
         done(nullptr);
       },
       std::chrono::microseconds(0));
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
  try {
    auto call = proxy.createMethodCall(interface, method);
    if (args) args(call);
    proxy.callMethod(
        call,
        [weak, id, from_service](sdbus::MethodReply& reply, const sdbus::Error* error) {
          auto bus = weak.lock();
          if (!bus) return;
          bus->deliver(id, reply, error ? to_error(*error) : nullptr, from_service);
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

void Bus::on_service_signal(sdbus::Message& signal) {
  try {
    if (owner_.empty() || signal.getSender() != owner_) return;
    for (auto& listener : live_listeners()) {
      signal.rewind(true);
      listener->on_signal(signal);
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
    if (lost) {
      for (auto& listener : live_listeners()) listener->on_service_lost();
    }
  } catch (...) {
  }
}

std::shared_ptr<Bus> BusSource::get() {
  if (!bus_ || bus_->closed()) bus_ = Bus::open(loop_);
  return bus_;
}

}  // namespace ble::bluez
