#include "ble/bluez/bus.h"

#include <asio/post.hpp>

#include <poll.h>
#include <systemd/sd-bus-protocol.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

namespace ble::bluez {

struct Bus::Call {
  Bus* bus;
  std::uint64_t id;
  // Asked of org.bluez, not of the bus daemon: whose reply counts.
  bool from_service;
  std::chrono::steady_clock::time_point deadline;
  std::string unanswered;  // the failure text once the bound has passed
  ReplyHandler on_reply;
  SlotPtr slot;  // the call at sd-bus; releasing it cancels the reply
};

namespace {

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_TEXT = "the bus daemon";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";

// Messages handled in one turn before the loop's other work gets its turn.
constexpr int DISPATCH_BATCH = 64;

constexpr const char* NOT_RUNNING = "the Bluetooth service (org.bluez) is not running";
constexpr const char* BUS_LOST = "lost the connection to the system bus";

// What the daemon routes here: everything org.bluez's owner broadcasts, and
// the changes of that owner. sd-bus cannot tell locally which unique name a
// well-known sender stands for, so each handler checks the sender again.
constexpr const char* SERVICE_RULE = "type='signal',sender='org.bluez'";
constexpr const char* OWNER_RULE =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'";

std::exception_ptr failure(const std::string& text) { return std::make_exception_ptr(Error(text)); }

// A D-Bus error as a ble::Error, with the error's own text.
std::exception_ptr to_error(const sd_bus_error& error) {
  if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) > 0 ||
      sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) > 0) {
    return failure(NOT_RUNNING);
  }
  return failure(error.message && *error.message ? error.message : error.name ? error.name : "");
}

// The failure of a reply: none for a method return.
std::exception_ptr error_of(sd_bus_message* reply) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) return nullptr;
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error ? to_error(*error) : failure("the call failed");
}

bool sent_by(sd_bus_message* message, const std::string& sender) {
  const char* from = sd_bus_message_get_sender(message);
  return !sender.empty() && from && sender == from;
}

// Whom a call is made of, as the failure texts name it.
const char* asked_text(bool from_service) { return from_service ? SERVICE : DAEMON_TEXT; }

// The failure of a reply to a call made of org.bluez (`from_service`) or of
// the bus daemon, whose answer counts only from `sender`; none for a method
// return from it. sd-bus fails a call that outlives its bound with a NoReply
// of its own (`unanswered` then), told apart from the daemon's NoReply (the
// peer left) by the time.
std::exception_ptr reply_failure(sd_bus_message* reply, bool from_service,
                                 const std::string& sender,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::string& unanswered) {
  std::exception_ptr error = error_of(reply);
  if (error) {
    if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY) > 0 &&
        std::chrono::steady_clock::now() >= deadline) {
      return failure(unanswered);
    }
    return error;
  }
  if (!sent_by(reply, sender)) {
    return failure(std::string("a reply did not come from ") + asked_text(from_service));
  }
  return nullptr;
}

}  // namespace

std::string seconds_text(std::chrono::duration<double> time) {
  std::ostringstream out;
  out << time.count();
  return out.str();
}

std::shared_ptr<Bus> Bus::open(asio::io_context& loop) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  BusPtr connection(raw);
  // The handshake (authentication, Hello) is finished here, as a refused
  // connection is best reported by the open itself.
  if (r >= 0) r = sd_bus_flush(connection.get());
  if (r < 0) throw Error(std::string("cannot connect to the system bus: ") + std::strerror(-r));
  auto bus = std::make_shared<Bus>(Private{}, loop, std::move(connection));
  bus->start_watching();
  return bus;
}

Bus::Bus(Private, asio::io_context& loop, BusPtr connection)
    : loop_(loop), connection_(std::move(connection)), fd_(loop), timer_(loop) {}

Bus::~Bus() {
  // sd-bus owns the descriptor and closes it with the connection.
  if (fd_.is_open()) fd_.release();
}

void Bus::start_watching() {
  // The bound of the calls that sd-bus makes itself: the subscriptions.
  const int r = sd_bus_set_method_call_timeout(connection_.get(), CALL_TIMEOUT.count());
  const int fd = sd_bus_get_fd(connection_.get());
  if (r < 0 || fd < 0) {
    throw Error(std::string("cannot watch the system bus: ") + std::strerror(-(r < 0 ? r : fd)));
  }
  fd_.assign(fd);
  // The daemon handles one connection's messages in order, so both rules are
  // in force before anything sent after them; find_service still waits for
  // the answers, to report a refusal instead of a scan that hears nothing.
  subscribing_ = 2;
  subscribe_deadline_ = std::chrono::steady_clock::now() + CALL_TIMEOUT;
  subscribe(SERVICE_RULE, &Bus::on_service_message, service_match_);
  subscribe(OWNER_RULE, &Bus::on_owner_message, owner_match_);
  kick();
}

void Bus::subscribe(const char* rule, sd_bus_message_handler_t on_signal, SlotPtr& match) {
  sd_bus_slot* slot = nullptr;
  const int r =
      sd_bus_add_match_async(connection_.get(), &slot, rule, on_signal, &Bus::on_installed, this);
  if (r < 0) {
    // Settled later, never inside the open.
    asio::post(loop_, [weak = weak_from_this(), r] {
      if (auto bus = weak.lock()) bus->subscribed(failure(std::strerror(-r)));
    });
    return;
  }
  match.reset(slot);
}

int Bus::on_installed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<Bus*>(userdata);
  try {
    bus->subscribed(reply_failure(reply, false, DAEMON, bus->subscribe_deadline_,
                                  std::string(DAEMON_TEXT) + " did not answer AddMatch within " +
                                      seconds_text(CALL_TIMEOUT) + " s"));
  } catch (...) {
  }
  return 0;
}

void Bus::subscribed(std::exception_ptr error) {
  if (subscribing_ == 0) return;  // settled already
  if (!error && --subscribing_ > 0) return;
  subscribing_ = 0;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      subscribe_error_ =
          failure(std::string("cannot subscribe to the signals of org.bluez: ") + e.what());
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
  for (int handled = 0;;) {
    // sd-bus reports a connection that has gone as a processing error, after
    // it has failed the calls it was waiting for.
    const int r = sd_bus_process(connection_.get(), nullptr);
    if (r < 0) return close();
    if (closed_) return;  // a handler gave the connection up
    if (r == 0) break;
    if (++handled == DISPATCH_BATCH) return kick();
  }
  arm();
}

void Bus::arm() {
  const int events = sd_bus_get_events(connection_.get());
  std::uint64_t timeout = 0;
  if (events < 0 || sd_bus_get_timeout(connection_.get(), &timeout) < 0) return close();
  if (events & POLLIN) wait_ready(asio::posix::descriptor_base::wait_read, &Bus::reading_);
  if (events & POLLOUT) wait_ready(asio::posix::descriptor_base::wait_write, &Bus::writing_);
  if (timeout == 0) {
    kick();  // messages already read and waiting
  } else if (timeout == std::numeric_limits<std::uint64_t>::max()) {
    timer_.cancel();
  } else {
    // sd-bus gives an absolute CLOCK_MONOTONIC time, the steady clock's.
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(timeout))));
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
  const auto lost = failure(BUS_LOST);
  for (auto& [id, call] : waiting) {
    try {
      call->on_reply(lost, nullptr);
    } catch (...) {
    }
  }
  tell([](Listener& l) { l.on_service_lost(); });
}

void Bus::find_service(std::function<void(std::exception_ptr)> done) {
  if (subscribe_error_ || closed_) {
    auto error = subscribe_error_ ? subscribe_error_ : failure(BUS_LOST);
    asio::post(loop_, [done = std::move(done), error] { done(error); });
    return;
  }
  if (subscribing_ > 0) {
    // Run by this Bus itself, so `this` is still there.
    subscribe_waiters_.push_back([this, done = std::move(done)](std::exception_ptr error) mutable {
      if (error) return done(error);
      ask_owner(std::move(done));
    });
    return;
  }
  ask_owner(std::move(done));
}

void Bus::ask_owner(std::function<void(std::exception_ptr)> done) {
  send(
      false, DAEMON_PATH, DAEMON, "GetNameOwner", [](Writer& args) { args.string(SERVICE); },
      [weak = weak_from_this(), done = std::move(done)](std::exception_ptr error,
                                                        MessagePtr reply) {
        std::string owner;
        if (!error) {
          try {
            owner = Reader(reply.get()).string();
          } catch (...) {
            error = std::current_exception();
          }
        }
        if (error) return done(error);
        if (auto bus = weak.lock()) bus->owner_ = owner;
        done(nullptr);
      },
      CALL_TIMEOUT);
}

void Bus::call(const std::string& path, const std::string& interface, const std::string& method,
               const ArgsWriter& args, ReplyHandler on_reply, std::chrono::microseconds timeout) {
  if (closed_) {
    asio::post(loop_, [on_reply = std::move(on_reply)] { on_reply(failure(BUS_LOST), nullptr); });
    return;
  }
  send(true, path, interface, method, args, std::move(on_reply), timeout);
}

void Bus::send(bool from_service, const std::string& path, const std::string& interface,
               const std::string& method, const ArgsWriter& args, ReplyHandler on_reply,
               std::chrono::microseconds timeout) {
  // Never sd-bus's default: every call carries a bound.
  if (timeout <= std::chrono::microseconds(0)) timeout = CALL_TIMEOUT;
  const auto id = next_call_++;
  auto call = std::make_unique<Call>(
      Call{this, id, from_service, std::chrono::steady_clock::now() + timeout,
           std::string(asked_text(from_service)) + " did not answer " + method + " within " +
               seconds_text(timeout) + " s",
           std::move(on_reply), nullptr});
  auto* pending = pending_.emplace(id, std::move(call)).first->second.get();
  try {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(connection_.get(), &raw, from_service ? SERVICE : DAEMON,
                                           path.c_str(), interface.c_str(), method.c_str());
    MessagePtr message(raw);
    if (r >= 0 && args) {
      Writer writer(message.get());
      args(writer);
    }
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      r = sd_bus_call_async(connection_.get(), &slot, message.get(), &Bus::on_reply_message,
                            pending, static_cast<std::uint64_t>(timeout.count()));
    }
    if (r < 0) throw Error("cannot call " + method + ": " + std::strerror(-r));
    pending->slot.reset(slot);
    kick();
  } catch (...) {
    // Not sent; the handler still runs later, never inside this call.
    fail_later(id, std::current_exception());
  }
}

void Bus::fail_later(std::uint64_t id, std::exception_ptr error) {
  asio::post(loop_, [weak = weak_from_this(), id, error] {
    auto bus = weak.lock();
    if (!bus) return;
    auto it = bus->pending_.find(id);
    if (it == bus->pending_.end()) return;
    auto call = std::move(it->second);
    bus->pending_.erase(it);
    try {
      call->on_reply(error, nullptr);
    } catch (...) {
    }
  });
}

int Bus::on_reply_message(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* call = static_cast<Call*>(userdata);
  call->bus->deliver(call->id, reply);
  return 0;
}

void Bus::deliver(std::uint64_t id, sd_bus_message* reply) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // sd-bus holds the slot while it calls back; ours may go now.
  auto call = std::move(it->second);
  pending_.erase(it);
  std::exception_ptr error;
  try {
    // A successful reply counts only from the peer that was asked.
    error = reply_failure(reply, call->from_service, call->from_service ? owner_ : DAEMON,
                          call->deadline, call->unanswered);
  } catch (...) {
    error = std::current_exception();
  }
  try {
    call->on_reply(error, error ? nullptr : keep(reply));
  } catch (...) {
  }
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

template <class Tell>
void Bus::tell(const Tell& what) {
  for (auto& listener : live_listeners()) {
    try {
      what(*listener);
    } catch (...) {
    }
  }
}

int Bus::on_service_message(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  static_cast<Bus*>(userdata)->on_service_signal(signal);
  return 0;  // never claimed: sd-bus goes on with it as it would
}

int Bus::on_owner_message(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  static_cast<Bus*>(userdata)->on_owner_changed(signal);
  return 0;
}

void Bus::on_service_signal(sd_bus_message* signal) {
  try {
    if (!sent_by(signal, owner_)) return;
    const char* path = sd_bus_message_get_path(signal);
    if (!path) return;
    Reader args(signal);
    if (sd_bus_message_is_signal(signal, PROPERTIES_IFACE, "PropertiesChanged") > 0) {
      const auto interface = args.string();
      const auto changed = args.properties();
      const auto invalidated = args.strings();
      tell([&](Listener& l) { l.on_properties_changed(path, interface, changed, invalidated); });
    } else if (sd_bus_message_is_signal(signal, OBJECT_MANAGER_IFACE, "InterfacesAdded") > 0) {
      const auto object = args.object_path();
      const auto interfaces = args.interfaces();
      tell([&](Listener& l) { l.on_interfaces_added(object, interfaces); });
    } else if (sd_bus_message_is_signal(signal, OBJECT_MANAGER_IFACE, "InterfacesRemoved") > 0) {
      const auto object = args.object_path();
      const auto interfaces = args.strings();
      tell([&](Listener& l) { l.on_interfaces_removed(object, interfaces); });
    }
  } catch (...) {
    // A signal that cannot be read tells nothing.
  }
}

void Bus::on_owner_changed(sd_bus_message* signal) {
  try {
    if (!sent_by(signal, DAEMON)) return;
    Reader args(signal);
    const auto name = args.string();
    const auto old_owner = args.string();
    const auto new_owner = args.string();
    if (name != SERVICE) return;
    const bool lost = !owner_.empty() && old_owner == owner_;
    owner_ = new_owner;
    if (lost) tell([](Listener& l) { l.on_service_lost(); });
  } catch (...) {
  }
}

void BusRef::find_service(std::function<void(std::exception_ptr)> done) const {
  if (auto bus = bus_.lock()) return bus->find_service(std::move(done));
  asio::post(*loop_, [done = std::move(done)] { done(failure(BACKEND_GONE)); });
}

void BusRef::call(const std::string& path, const std::string& interface, const std::string& method,
                  const ArgsWriter& args, ReplyHandler on_reply,
                  std::chrono::microseconds timeout) const {
  if (auto bus = bus_.lock()) {
    return bus->call(path, interface, method, args, std::move(on_reply), timeout);
  }
  asio::post(*loop_,
             [on_reply = std::move(on_reply)] { on_reply(failure(BACKEND_GONE), nullptr); });
}

namespace {

// The waits behind BusRef's, on a copy of the reference: the wait may
// outlast whatever held the original.
runtime::awaitable<void> wait_for_owner(BusRef bus) {
  std::function<void(runtime::Completion)> start = [bus](runtime::Completion done) {
    bus.find_service(std::move(done));
  };
  co_await runtime::wait_for(std::move(start));
}

runtime::awaitable<MessagePtr> wait_for_reply(BusRef bus, std::string path, std::string interface,
                                              std::string method, ArgsWriter args,
                                              std::chrono::microseconds timeout,
                                              std::function<void(std::exception_ptr)> answered) {
  // Shared with the handler, which may run after this frame has gone.
  auto reply = std::make_shared<MessagePtr>();
  std::function<void(runtime::Completion)> start = [&](runtime::Completion done) {
    bus.call(
        path, interface, method, args,
        [reply, answered, done = std::move(done)](std::exception_ptr error, MessagePtr answer) {
          if (answered) answered(error);
          *reply = std::move(answer);
          done(error);
        },
        timeout);
  };
  co_await runtime::wait_for(std::move(start));
  co_return std::move(*reply);
}

}  // namespace

runtime::awaitable<void> BusRef::service_owner() const { return wait_for_owner(*this); }

runtime::awaitable<MessagePtr> BusRef::ask(std::string path, std::string interface,
                                           std::string method, ArgsWriter args,
                                           std::chrono::microseconds timeout,
                                           std::function<void(std::exception_ptr)> answered) const {
  return wait_for_reply(*this, std::move(path), std::move(interface), std::move(method),
                        std::move(args), timeout, std::move(answered));
}

std::shared_ptr<Bus> BusSource::get() {
  if (!bus_ || bus_->closed()) bus_ = Bus::open(loop_);
  return bus_;
}

}  // namespace ble::bluez
