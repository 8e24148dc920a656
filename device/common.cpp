#include "device/common.h"

#include "wire/convert.h"

#include <algorithm>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace device {
namespace {

std::uint8_t rotor_byte(std::int64_t speed, bool ccw) {
  const auto clamped = static_cast<std::uint8_t>(std::clamp<std::int64_t>(speed, 0, 100));
  return static_cast<std::uint8_t>((ccw ? 0x80 : 0x00) | clamped);
}

// Saturating to 64 bits before the clamp changes nothing: every value beyond
// that range clamps to the same end.
std::uint8_t rotor_byte(const wire::Value& speed, const wire::Value& ccw) {
  const std::int64_t s = wire::to_int_saturating(speed);
  return rotor_byte(s, wire::truth(ccw));
}

}  // namespace

DeviceCommand ufotw_cmd(const wire::Value& left_speed, const wire::Value& right_speed,
                        const wire::Value& left_ccw, const wire::Value& right_ccw) {
  const std::uint8_t left = rotor_byte(left_speed, left_ccw);
  const std::uint8_t right = rotor_byte(right_speed, right_ccw);
  return {UFOTW_ID, left, right};
}

DeviceCommand ufotw_cmd(std::int64_t left_speed, std::int64_t right_speed, bool left_ccw,
                        bool right_ccw) {
  return {UFOTW_ID, rotor_byte(left_speed, left_ccw), rotor_byte(right_speed, right_ccw)};
}

void declare_apartment() {
#ifdef _WIN32
  // The implicit multithreaded apartment then covers every thread of the
  // process that does not choose its own, the worker thread included. The
  // result is not checked: an apartment that is already multithreaded is fine.
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#endif
}

}  // namespace device
