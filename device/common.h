// The toy's device command, the link constants and the start-up apartment
// declaration. Holds no state and does no I/O.
// Any thread: pure functions, and constants set before any thread starts.
#pragma once

#include "wire/value.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

namespace device {

// First byte of every device command.
inline constexpr std::uint8_t UFOTW_ID = 0x05;

// The GATT characteristic every device command is written to, and the
// service that holds it (discovery filters on names, so nothing reads it).
inline constexpr std::string_view TX_UUID = "40ee2222-63ec-4b7f-8ce7-712efd55b90e";
inline constexpr std::string_view SVC_UUID = "40ee1111-63ec-4b7f-8ce7-712efd55b90e";

// Device commands are written without response.
inline constexpr bool TX_WRITE_RESPONSE = false;

// Pace of the realtime pump, of every playback write and of the stop burst.
inline constexpr double SEND_PERIOD_S = 0.09;

// Named speed levels of the preview patterns.
inline constexpr std::array<std::pair<std::string_view, int>, 4> SPEED{{
    {"weak", 20},
    {"mid", 40},
    {"strong", 70},
    {"max", 100},
}};

// Parts of an advertised name that identify the toy, upper case, tested in
// this order.
inline constexpr std::array<std::string_view, 3> NAME_HINTS{"UFO", "VORZE", "CYCLONE"};

// A part of the toy's own advertised name (discovery uses the wider hints).
inline constexpr std::string_view UFOTW_NAME_HINT = "UFO-TW";

// The toy's 3-byte command: UFOTW_ID, then the left and the right rotor byte.
using DeviceCommand = std::array<std::uint8_t, 3>;

// Builds the device command from a motor command in target order. Each speed
// is converted to integer (reals truncate toward zero) and then clamped to
// 0..100; bit 7 of a rotor byte is set when the truth value of its direction
// is true (counter-clockwise). A speed that does not convert fails with the
// conversion's error (wire::ConversionError), the left one first.
DeviceCommand ufotw_cmd(const wire::Value& left_speed = wire::Value(0),
                        const wire::Value& right_speed = wire::Value(0),
                        const wire::Value& left_ccw = wire::Value(false),
                        const wire::Value& right_ccw = wire::Value(false));

// The same for a motor command that is already converted, as the device write
// holds it. Cannot fail.
DeviceCommand ufotw_cmd(std::int64_t left_speed, std::int64_t right_speed, bool left_ccw,
                        bool right_ccw);

// A real speed must go through the Value form, which truncates it the way the
// device expects; a silent C++ conversion would not hold for huge reals.
template <class L, class R>
requires(std::floating_point<L> || std::floating_point<R>) DeviceCommand ufotw_cmd(L, R, bool, bool)
= delete;

// Declares the process's threading apartment before the BLE layer is first
// used: on Windows the multithreaded COM apartment, which the platform's
// Bluetooth LE stack needs; elsewhere there is nothing to declare.
// Main thread, first thing at start-up.
void declare_apartment();

}  // namespace device
