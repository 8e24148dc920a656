#include "motion_gen/random.h"

#include <vector>

namespace motion_gen {

namespace {

constexpr int M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908b0dfu;
constexpr std::uint32_t UPPER_MASK = 0x80000000u;
constexpr std::uint32_t LOWER_MASK = 0x7fffffffu;

// The 32-bit words of |seed|, least significant first; at least one word.
// They are read straight from the integer's limbs, which hold the magnitude
// least significant first whatever the sign: a seed of a million digits
// gives its hundred thousand words in one pass, where peeling them off by
// shifts would copy the whole number once per word.
std::vector<std::uint32_t> key_words(const wire::BigInt& seed) {
  using Limb = boost::multiprecision::limb_type;
  static_assert(sizeof(Limb) % sizeof(std::uint32_t) == 0);
  constexpr std::size_t PER_LIMB = sizeof(Limb) / sizeof(std::uint32_t);
  const auto& magnitude = seed.backend();
  const Limb* limbs = magnitude.limbs();
  std::vector<std::uint32_t> words;
  words.reserve(magnitude.size() * PER_LIMB);
  for (std::size_t i = 0; i < magnitude.size(); ++i) {
    for (std::size_t k = 0; k < PER_LIMB; ++k) {
      words.push_back(static_cast<std::uint32_t>(limbs[i] >> (32 * k)));
    }
  }
  // As many words as the bit length needs: the top limb may be only partly
  // used, and zero is the single word 0.
  while (words.size() > 1 && words.back() == 0) words.pop_back();
  return words;
}

}  // namespace

Random::Random(const wire::BigInt& seed) {
  const std::vector<std::uint32_t> key = key_words(seed);
  const std::size_t len = key.size();

  // Reference init_genrand(19650218), then init_by_array(key).
  mt_[0] = 19650218u;
  for (int i = 1; i < N; ++i) {
    mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  int i = 1;
  std::size_t j = 0;
  for (std::size_t k = N > len ? N : len; k != 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] +
             static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
    if (j >= len) j = 0;
  }
  for (int k = N - 1; k != 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) -
             static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000u;
  mti_ = N;
}

void Random::twist() {
  auto mix = [](std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
    const std::uint32_t y = (upper & UPPER_MASK) | (lower & LOWER_MASK);
    return far ^ (y >> 1) ^ ((y & 1u) ? MATRIX_A : 0u);
  };
  int k = 0;
  for (; k < N - M; ++k) mt_[k] = mix(mt_[k], mt_[k + 1], mt_[k + M]);
  for (; k < N - 1; ++k) mt_[k] = mix(mt_[k], mt_[k + 1], mt_[k + (M - N)]);
  mt_[N - 1] = mix(mt_[N - 1], mt_[0], mt_[M - 1]);
  mti_ = 0;
}

wire::BigInt seed_xor(const wire::BigInt& a, const wire::BigInt& b) {
  // The integer library's xor works on magnitudes, so negative operands go
  // through ~x == -x - 1, which maps them onto non-negative numbers with the
  // same bits inverted.
  auto inv = [](const wire::BigInt& x) { return wire::BigInt(-x - 1); };
  const bool na = a < 0;
  const bool nb = b < 0;
  if (!na && !nb) return a ^ b;
  if (na && nb) return inv(a) ^ inv(b);
  if (na) return inv(inv(a) ^ b);
  return inv(a ^ inv(b));
}

}  // namespace motion_gen
