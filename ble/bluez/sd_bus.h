// Owners of the sd-bus objects that the backend holds: each frees its object
// with the one call sd-bus has for it, and nothing else. Loop only, like the
// connection they belong to.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace ble::bluez {

namespace detail {
// A connection goes with what it still has to send (a Disconnect made just
// before the end, say) written out first.
struct CloseBus {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct UnrefSlot {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct UnrefMessage {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
}  // namespace detail

// The connection. Its slots and messages must go before it.
using BusPtr = std::unique_ptr<sd_bus, detail::CloseBus>;

// A call waiting for its reply, a match or a filter: releasing it cancels
// what it stands for, and its callback is not called afterwards.
using SlotPtr = std::unique_ptr<sd_bus_slot, detail::UnrefSlot>;

// A message, read or being written.
using MessagePtr = std::unique_ptr<sd_bus_message, detail::UnrefMessage>;

// A reference of one's own to a message that sd-bus lends to a callback.
inline MessagePtr keep(sd_bus_message* message) { return MessagePtr(sd_bus_message_ref(message)); }

}  // namespace ble::bluez
