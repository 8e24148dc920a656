// Helpers shared by the playback sequences. Any thread: pure functions.
#pragma once

#include <cstdint>
#include <limits>

namespace server {

// How many passes a playback of `seconds` makes at `period` seconds a pass:
// the real quotient truncated toward zero, and at least one. A quotient beyond
// the counter's range (a huge finite `seconds`, whose quotient may even be
// infinite) saturates; at 0.09 s a pass that is longer than the age of the
// universe, so such a playback in effect runs until it is replaced or stopped.
inline std::uint64_t pass_count(double seconds, double period) {
  const double q = seconds / period;
  if (!(q >= 1.0)) return 1;
  // 2^64 is exact as a double; every smaller double converts without overflow.
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

}  // namespace server
