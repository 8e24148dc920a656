// Hears the signals that arrive on a bus connection without asking the bus
// daemon anything.
//
// sdbus-c++ 1.2 hands out signals only through a match, which it installs
// with a blocking round trip to the bus daemon. sd-bus beneath it can also
// run a local filter, which costs no round trip; the daemon is then told
// which signals to route here by an ordinary asynchronous AddMatch call
// (Bus does that). This is the one place that reaches past sdbus-c++ to
// sd-bus: for the filter itself, and for the raw message and function table
// that every sdbus::Message carries (members that sdbus-c++'s public header
// declares).
//
// Loop only, like the connection it is installed on.
#pragma once

#include <sdbus-c++/Message.h>

#include <functional>

struct sd_bus_slot;

namespace ble::bluez {

class SignalFilter {
 public:
  using Handler = std::function<void(sdbus::Message& signal)>;

  // Installs the filter on the connection that `probe` (any message made on
  // it, never sent) belongs to; `on_signal` hears every signal that arrives
  // there, while the connection dispatches. It must not throw. Throws
  // ble::Error when sd-bus refuses.
  SignalFilter(const sdbus::Message& probe, Handler on_signal);

  // Removes the filter; nothing is heard afterwards. Must go before the
  // connection does.
  ~SignalFilter();

  SignalFilter(const SignalFilter&) = delete;
  SignalFilter& operator=(const SignalFilter&) = delete;

 private:
  struct Dispatch;

  sd_bus_slot* slot_ = nullptr;
  sdbus::internal::ISdBus* library_ = nullptr;  // the connection's function table
  Handler on_signal_;
};

}  // namespace ble::bluez
