// The seeded source must reproduce the reference MT19937 stream bit for bit:
// every output of an effect follows from it.
#include "motion_gen/random.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace motion_gen {
namespace {

using wire::BigInt;

struct SeedCase {
  std::string seed;
  double first;
  double second;
  double uniform_3_1;  // the third draw, as uniform(3, 1)
};

class RandomSeeds : public testing::TestWithParam<SeedCase> {};

TEST_P(RandomSeeds, MatchesReferenceStream) {
  const SeedCase& c = GetParam();
  Random r{BigInt(c.seed)};
  EXPECT_EQ(r.random(), c.first);
  EXPECT_EQ(r.random(), c.second);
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
        SeedCase{"-1267650600228229401496703217721", 0.44487310994347073,
                 0.30211940106972124, 1.6113526856452356},
        SeedCase{"12345678901234567890123", 0.15803717805068784, 0.9863365111874665,
                 2.7351596854745055},
        SeedCase{"24300", 0.5852714690145069, 0.9397377528796891, 2.5382445611607656}));

TEST(Random, StreamContinuesAcrossStateRegeneration) {
  // 700 unit draws take 1400 outputs: two regenerations of the 624 words.
  Random r{BigInt(7)};
  std::vector<double> v;
  for (int i = 0; i < 700; ++i) v.push_back(r.random());
  EXPECT_EQ(v[311], 0.8324446694829476);
  EXPECT_EQ(v[312], 0.16146605988087914);
  EXPECT_EQ(v[699], 0.034097423373332436);
}

TEST(Random, UniformTakesBoundsInEitherOrder) {
  Random r{BigInt(3)};
  for (int i = 0; i < 1000; ++i) {
    const double u = r.uniform(3, 1);
    EXPECT_GT(u, 1.0);
    EXPECT_LE(u, 3.0);
  }
  EXPECT_EQ(r.uniform(0.45, 0.45), 0.45);
}

TEST(Random, UniformIsOneUnitDraw) {
  Random a{BigInt(1)};
  Random b{BigInt(1)};
  const double u = a.random();
  EXPECT_EQ(b.uniform(2.0, 5.0), 2.0 + (5.0 - 2.0) * u);
  EXPECT_EQ(a.random(), b.random());
}

struct XorCase {
  std::string a;
  std::string b;
  std::string want;
};

class SeedXor : public testing::TestWithParam<XorCase> {};

TEST_P(SeedXor, ActsOnInfiniteTwosComplement) {
  const XorCase& c = GetParam();
  EXPECT_EQ(seed_xor(BigInt(c.a), BigInt(c.b)), BigInt(c.want));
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
