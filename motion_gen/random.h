// The seeded pseudo-random source of the generator: 32-bit MT19937 seeded
// through the reference key-array initialisation from the words of |seed|.
// Thread-bound.
#pragma once

#include "wire/value.h"

#include <array>
#include <cstdint>

namespace motion_gen {

class Random {
 public:
  explicit Random(const wire::BigInt& seed);

  // Tempered 32-bit output.
  std::uint32_t next_u32();
  // Unit draw in [0, 1) with 53 bits, from two outputs.
  double random();
  // lo + (hi - lo) * random(); bounds in either order.
  double uniform(double lo, double hi);

 private:
  std::array<std::uint32_t, 624> mt_{};
  int mti_ = 625;
};

}  // namespace motion_gen
