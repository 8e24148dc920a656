#include "ble/bluez/filter.h"

#include "ble/ble.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

namespace ble::bluez {

// Reads the raw message and the function table out of an sdbus::Message, and
// wraps a raw message the way sdbus-c++'s own match callback does (taking a
// reference for the life of the wrapper).
struct SignalFilter::Dispatch : sdbus::Message {
  Dispatch(sd_bus_message* message, sdbus::internal::ISdBus* library)
      : sdbus::Message(message, library) {}

  static sd_bus_message* raw(const sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&Dispatch::msg_));
  }
  static sdbus::internal::ISdBus* library(const sdbus::Message& message) {
    return message.*(&Dispatch::sdbus_);
  }

  static int on_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // Everything that is not a reply to a call of ours passes here; only
    // signals are of interest, and nothing is ever claimed, so that sd-bus
    // goes on to answer what it answers itself (such as Peer.Ping).
    auto* filter = static_cast<SignalFilter*>(userdata);
    if (sd_bus_message_is_signal(message, nullptr, nullptr) <= 0) return 0;
    try {
      Dispatch signal(message, filter->library_);
      filter->on_signal_(signal);
    } catch (...) {
      // A signal that cannot be read tells nothing.
    }
    return 0;
  }
};

SignalFilter::SignalFilter(const sdbus::Message& probe, Handler on_signal)
    : library_(Dispatch::library(probe)), on_signal_(std::move(on_signal)) {
  sd_bus* bus = nullptr;
  if (auto* message = Dispatch::raw(probe)) bus = sd_bus_message_get_bus(message);
  if (!bus || !library_) throw Error("cannot listen on the system bus: no connection");
  const int r = sd_bus_add_filter(bus, &slot_, &Dispatch::on_message, this);
  if (r < 0) {
    slot_ = nullptr;
    throw Error(std::string("cannot listen on the system bus: ") + std::strerror(-r));
  }
}

SignalFilter::~SignalFilter() {
  if (slot_) sd_bus_slot_unref(slot_);
}

}  // namespace ble::bluez
