// The seeded pseudo-random source of the generator: 32-bit MT19937 seeded
// through the reference key-array initialisation from the words of |seed|,
// and the exact seed arithmetic that derives further seeds from a seed.
// One thread at a time: a source belongs to one generator (or one side of a design).
#pragma once

#include "wire/value.h"

#include <array>
#include <cstdint>

namespace motion_gen {

class Random {
 public:
  // Seeds n and -n give the same sequence; 0 seeds with the single word 0.
  explicit Random(const wire::BigInt& seed);

  // Tempered 32-bit output.
  std::uint32_t next_u32() {
    if (mti_ >= N) twist();
    std::uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

  // Unit draw in [0, 1) with 53 bits, from two outputs.
  double random() {
    const std::uint32_t a = next_u32() >> 5;
    const std::uint32_t b = next_u32() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
  }

  // lo + (hi - lo) * random(); bounds in either order, one unit draw.
  double uniform(double lo, double hi) { return lo + (hi - lo) * random(); }

 private:
  static constexpr int N = 624;
  void twist();

  std::array<std::uint32_t, N> mt_{};
  int mti_ = N;
};

// Exclusive-or on the two's-complement form with the sign extended without
// limit, as derived seeds need it: a negative seed xor a non-negative
// constant stays negative (-1 ^ 45067 == -45068).
wire::BigInt seed_xor(const wire::BigInt& a, const wire::BigInt& b);

}  // namespace motion_gen
