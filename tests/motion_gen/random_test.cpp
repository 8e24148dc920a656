// The seeded source must reproduce the reference MT19937 stream bit for bit:
// every output of an effect follows from it.
#include "motion_gen/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

using wire::BigInt;

// One reference row: a decimal seed and the first three values of its stream, compared with
// EXPECT_EQ, so a single differing bit in any double fails the case.
struct SeedCase {
  std::string seed;
  double first;
  double second;
  double uniform_3_1;  // the third draw, as uniform(3, 1)
};

// Names a failing case by its seed alone, since the three expected doubles do not help to find it.
void PrintTo(const SeedCase& c, std::ostream* os) { *os << "seed " << c.seed; }

class RandomSeeds : public testing::TestWithParam<SeedCase> {};

// Rows 4294967295 and 4294967296 sit on either side of a word boundary: the first is the one-word
// key {0xffffffff}, the second the two-word key {0, 1}, least significant first.
TEST_P(RandomSeeds, MatchesReferenceStream) {
  const SeedCase& c = GetParam();
  // The seed goes through BigInt parsed from decimal text, so seeds wider than 64 bits take the
  // same path as small ones; the rows for 1 and -1 agree because only the magnitude seeds the
  // generator.
  Random r{BigInt(c.seed)};
  EXPECT_EQ(r.random(), c.first);
  EXPECT_EQ(r.random(), c.second);
  // Called after two random() draws, so the expected value also fixes that uniform consumes the
  // stream in the same order as random().
  EXPECT_EQ(r.uniform(3, 1), c.uniform_3_1);
}

// Multi-word seeds exercise the key-array initialisation with keys longer
// than one word, least significant word first.
INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomSeeds,
    testing::Values(
        SeedCase{"1", 0.13436424411240122, 0.8474337369372327, 1.472450762046772},
        SeedCase{"-1", 0.13436424411240122, 0.8474337369372327, 1.472450762046772},
        SeedCase{"0", 0.8444218515250481, 0.7579544029403025, 2.15885683833831},
        SeedCase{"4294967295", 0.6353574441341173, 0.20319993954407756, 1.7852667939305624},
        SeedCase{"4294967296", 0.11299430095636409, 0.41782886486292836, 2.966647267001542},
        SeedCase{"18446744073709551621", 0.5105783769365112, 0.8797586528012199,
                 1.9701269403017725},
        SeedCase{"-1267650600228229401496703217721", 0.44487310994347073, 0.30211940106972124,
                 1.6113526856452356},
        SeedCase{"12345678901234567890123", 0.15803717805068784, 0.9863365111874665,
                 2.7351596854745055},
        SeedCase{"24300", 0.5852714690145069, 0.9397377528796891, 2.5382445611607656}));

TEST(Random, StreamContinuesAcrossStateRegeneration) {
  // 700 unit draws take 1400 outputs: two regenerations of the 624 words.
  Random r{BigInt(7)};
  std::vector<double> v;
  for (int i = 0; i < 700; ++i) v.push_back(r.random());
  // random() uses two 32-bit outputs per draw, so draw 311 ends on output 623, the last word of
  // the first state, and draw 312 starts on output 624, the first after regeneration; the pair
  // checks that the stream joins across the twist.
  EXPECT_EQ(v[311], 0.8324446694829476);
  EXPECT_EQ(v[312], 0.16146605988087914);
  // Draw 699 reads outputs 1398 and 1399, the last of the 1400.
  EXPECT_EQ(v[699], 0.034097423373332436);
}

// With uniform(a, b) = a + (b - a) * u and u in [0, 1), uniform(3, 1) is 3 - 2u: u = 0 gives
// exactly 3 and no u reaches 1, hence the GT/LE pair below.
TEST(Random, UniformTakesBoundsInEitherOrder) {
  Random r{BigInt(3)};
  for (int i = 0; i < 1000; ++i) {
    const double u = r.uniform(3, 1);
    EXPECT_GT(u, 1.0);
    EXPECT_LE(u, 3.0);
  }
  // Equal bounds give a width of zero, so the result is the bound exactly, whatever u was drawn.
  EXPECT_EQ(r.uniform(0.45, 0.45), 0.45);
}

TEST(Random, UniformIsOneUnitDraw) {
  Random a{BigInt(1)};
  Random b{BigInt(1)};
  const double u = a.random();
  // Two generators from one seed: uniform(2, 5) on one must equal 2 + 3u for the u the other drew.
  EXPECT_EQ(b.uniform(2.0, 5.0), 2.0 + (5.0 - 2.0) * u);
  // Both must then stand at the same point in the stream, so uniform used exactly one unit draw.
  EXPECT_EQ(a.random(), b.random());
}

// An independent oracle for the seeding: the published key-array
// initialisation and output of MT19937, fed with key words peeled off the
// magnitude 32 bits at a time, as the source used to do.
class ReferenceMt {
 public:
  // Builds the key from the magnitude, 32 bits at a time, least significant first; the do-while
  // gives seed 0 the one-word key {0}, so key[j] always has a word to read. For 2^32 the key is
  // {0, 1}.
  explicit ReferenceMt(const BigInt& seed) {
    std::vector<std::uint32_t> key;
    BigInt x = seed < 0 ? BigInt(-seed) : seed;
    do {
      key.push_back(static_cast<std::uint32_t>(x & 0xffffffffu));
      x >>= 32;
    } while (x != 0);
    init_by_array(key);
  }

  // Regenerates all words when they are used up, including on the first call, because init_genrand
  // leaves mti_ at N; the shifts and masks then temper the word before it is returned.
  std::uint32_t next() {
    if (mti_ >= N) twist();
    std::uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

 private:
  static constexpr int N = 624;
  static constexpr int M = 397;

  // Fills the whole state from one word by the recurrence; init_by_array always starts from this
  // fixed fill before mixing in the key.
  void init_genrand(std::uint32_t s) {
    mt_[0] = s;
    for (int i = 1; i < N; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    mti_ = N;
  }

  void init_by_array(const std::vector<std::uint32_t>& key) {
    init_genrand(19650218u);
    const int len = static_cast<int>(key.size());
    int i = 1, j = 0;
    // Runs max(N, len) passes, so every state word is touched even by a one-word key and every key
    // word is used even when the key is longer than the state; i cycles over 1..N-1, copying the
    // last word into mt_[0] at each wrap, while j cycles over the key.
    for (int k = N > len ? N : len; k; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + j;
      ++i;
      ++j;
      if (i >= N) {
        mt_[0] = mt_[N - 1];
        i = 1;
      }
      if (j >= len) j = 0;
    }
    // A second pass of N-1 steps without the key, continuing from the i the first pass left rather
    // than from 1.
    for (int k = N - 1; k; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - i;
      ++i;
      if (i >= N) {
        mt_[0] = mt_[N - 1];
        i = 1;
      }
    }
    // Word 0 ends as the top bit alone; the first step of twist reads only that bit of mt_[0].
    mt_[0] = 0x80000000u;
  }

  // Regenerates the N words in place in three pieces: the first N-M read the old word M ahead, the
  // next M-1 read words the first piece already replaced (index kk+M-N), and the last word pairs
  // with the new mt_[0]. Each piece relies on which words are already new, so the order cannot
  // change.
  void twist() {
    // Indexed by y's low bit, so the constant is added only when that bit is set.
    static const std::uint32_t mag01[2] = {0u, 0x9908b0dfu};
    int kk = 0;
    std::uint32_t y;
    for (; kk < N - M; ++kk) {
      y = (mt_[kk] & 0x80000000u) | (mt_[kk + 1] & 0x7fffffffu);
      mt_[kk] = mt_[kk + M] ^ (y >> 1) ^ mag01[y & 1u];
    }
    for (; kk < N - 1; ++kk) {
      y = (mt_[kk] & 0x80000000u) | (mt_[kk + 1] & 0x7fffffffu);
      mt_[kk] = mt_[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    y = (mt_[N - 1] & 0x80000000u) | (mt_[0] & 0x7fffffffu);
    mt_[N - 1] = mt_[M - 1] ^ (y >> 1) ^ mag01[y & 1u];
    mti_ = 0;
  }

  std::uint32_t mt_[N];
  int mti_ = N + 1;
};

// 2^n as a BigInt; the shift keeps the key-boundary cases exact at any width.
BigInt pow2(unsigned n) { return BigInt(1) << n; }

// Digits that do not repeat with a short period, so that no two key words
// are alike by accident.
std::string mixed_digits(std::size_t n) {
  // Starts with 9 so the text has no leading zero and is exactly n digits long.
  std::string d = "9";
  std::uint32_t x = 12345;
  while (d.size() < n) {
    // Takes each digit from bits above 16, since the low bits of this recurrence repeat with a
    // short period.
    x = x * 1103515245u + 12345u;
    d += static_cast<char>('0' + (x >> 16) % 10);
  }
  return d;
}

// The name is also the gtest parameter name, given through the lambda in the instantiation.
struct LongSeedCase {
  std::string name;
  std::function<BigInt()> seed;
};

// The seed is made only when the case runs: by its name here.
void PrintTo(const LongSeedCase& c, std::ostream* os) { *os << c.name; }

// Key623Words, Key624Words and Key625Words: 2^(32·623) - 1 is 623 words of all ones, 2^(32·624) -
// 1 is 624, and 2^(32·624) is 625 words whose lowest 624 are zero, so the first loop of
// init_by_array runs 624, 624 and 625 passes.
class SeedingMatchesReference : public testing::TestWithParam<LongSeedCase> {};

// 1400 outputs run the state through two regenerations, so every word of
// the seeded state shows in them.
TEST_P(SeedingMatchesReference, RawOutputs) {
  // Both generators get the same BigInt, but the reference builds its key on its own, so any
  // difference in word splitting or sign handling shows as a mismatched output.
  const BigInt seed = GetParam().seed();
  Random r{seed};
  ReferenceMt ref{seed};
  for (int i = 0; i < 1400; ++i) {
    const std::uint32_t want = ref.next();
    const std::uint32_t got = r.next_u32();
    // ASSERT stops at the first mismatch and names its index, instead of reporting up to 1400
    // failures.
    ASSERT_EQ(got, want) << "output " << i;
  }
}

// Word boundaries of the key (a top limb only half used, inner zero words,
// keys just below, at and above the 624 words of the state) and long seeds
// whose keys are many times the state.
INSTANTIATE_TEST_SUITE_P(
    Keys, SeedingMatchesReference,
    testing::Values(LongSeedCase{"Zero", [] { return BigInt(0); }},
                    LongSeedCase{"One", [] { return BigInt(1); }},
                    LongSeedCase{"MinusOne", [] { return BigInt(-1); }},
                    LongSeedCase{"TwoPow32Minus1", [] { return pow2(32) - 1; }},
                    LongSeedCase{"TwoPow32", [] { return pow2(32); }},
                    LongSeedCase{"MinusTwoPow32", [] { return -pow2(32); }},
                    LongSeedCase{"TwoPow63", [] { return pow2(63); }},
                    LongSeedCase{"TwoPow64Minus1", [] { return pow2(64) - 1; }},
                    LongSeedCase{"TwoPow64", [] { return pow2(64); }},
                    LongSeedCase{"MinusTwoPow64Plus5", [] { return -(pow2(64) + 5); }},
                    LongSeedCase{"TwoPow96", [] { return pow2(96); }},
                    LongSeedCase{"TwoPow128Minus1", [] { return pow2(128) - 1; }},
                    LongSeedCase{"Key623Words", [] { return pow2(32 * 623) - 1; }},
                    LongSeedCase{"Key624Words", [] { return pow2(32 * 624) - 1; }},
                    LongSeedCase{"Key625Words", [] { return pow2(32 * 624); }},
                    LongSeedCase{"Digits10000", [] { return BigInt(mixed_digits(10000)); }},
                    LongSeedCase{"MinusDigits10000",
                                 [] { return BigInt(-BigInt(mixed_digits(10000))); }},
                    LongSeedCase{"Digits100000", [] { return BigInt(mixed_digits(100000)); }},
                    LongSeedCase{"MinusSevens100000",
                                 [] { return BigInt(-BigInt(std::string(100000, '7'))); }}),
    [](const testing::TestParamInfo<LongSeedCase>& info) { return info.param.name; });

// TwoPow19968 is 2^(32·624), a 625-word key like Key625Words; the Sevens rows hold the same values
// for both signs because the sign is dropped.
struct KnownLongSeed {
  std::string name;
  std::function<BigInt()> seed;
  double first;
  double second;
  std::uint32_t output_2004;  // the raw output after 1002 unit draws
};

void PrintTo(const KnownLongSeed& c, std::ostream* os) { *os << c.name; }

class LongSeeds : public testing::TestWithParam<KnownLongSeed> {};

TEST_P(LongSeeds, GiveTheirKnownStream) {
  const KnownLongSeed& c = GetParam();
  Random r{c.seed()};
  EXPECT_EQ(r.random(), c.first);
  EXPECT_EQ(r.random(), c.second);
  // Discards 1000 draws, 2000 outputs, so next_u32 reads output 2004.
  for (int i = 0; i < 1000; ++i) r.random();
  EXPECT_EQ(r.next_u32(), c.output_2004);
}

INSTANTIATE_TEST_SUITE_P(
    Known, LongSeeds,
    testing::Values(KnownLongSeed{"Sevens100000", [] { return BigInt(std::string(100000, '7')); },
                                  0.2873216670167561, 0.36845974212092836, 3180251040u},
                    KnownLongSeed{"MinusSevens100000",
                                  [] { return BigInt(-BigInt(std::string(100000, '7'))); },
                                  0.2873216670167561, 0.36845974212092836, 3180251040u},
                    KnownLongSeed{"TwoPow19968", [] { return pow2(19968); }, 0.17791807375948776,
                                  0.7934424775349439, 4023085712u},
                    KnownLongSeed{"TwoPow19968Minus1", [] { return pow2(19968) - 1; },
                                  0.26632181641156105, 0.5157664204333948, 88312279u}),
    [](const testing::TestParamInfo<KnownLongSeed>& info) { return info.param.name; });

struct XorCase {
  std::string a;
  std::string b;
  std::string want;
};

void PrintTo(const XorCase& c, std::ostream* os) { *os << c.a << " xor " << c.b; }

class SeedXor : public testing::TestWithParam<XorCase> {};

// Worked cases: -1 is all ones, so -1 xor 45067 = ~45067 = -45068; -5 (...11011) xor -9 (...10111)
// = 01100 = 12; 5 (00101) xor -9 gives ...10010 = -14. Also 1 xor 24301 = 24300, the seed of the
// last SeedCase row.
TEST_P(SeedXor, ActsOnInfiniteTwosComplement) {
  const XorCase& c = GetParam();
  EXPECT_EQ(seed_xor(BigInt(c.a), BigInt(c.b)), BigInt(c.want));
  // Repeated with the operands swapped, so the result must not depend on which side is negative.
  EXPECT_EQ(seed_xor(BigInt(c.b), BigInt(c.a)), BigInt(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedXor,
    testing::Values(XorCase{"1", "24301", "24300"}, XorCase{"1", "45067", "45066"},
                    XorCase{"-1", "45067", "-45068"}, XorCase{"0", "24301", "24301"},
                    XorCase{"-12345678901234567890", "45067", "-12345678901234612955"},
                    XorCase{"-1180591620717411303424", "24301", "-1180591620717411279123"},
                    XorCase{"-5", "-9", "12"}, XorCase{"5", "-9", "-14"},
                    XorCase{"-1", "-1", "0"}));

}  // namespace
}  // namespace motion_gen
