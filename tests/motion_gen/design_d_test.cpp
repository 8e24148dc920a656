// Design D: jittered reversals of "sawa"/"kosu" and the side clocks of
// "kori"/"kari". Which tick reverses or changes phase follows from the
// repeated double addition and subtraction of TICK, so these cases pin exact
// tick numbers.
#include "motion_gen/motion_gen.h"
#include "tests/motion_gen/same_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

std::vector<StepCommand> steps(const Effect& e, int n) { return steps_of("D", e, n); }

enum class Side { Left, Right };

int dir_of(const StepCommand& s, Side side) {
  return (side == Side::Left ? s.lccw : s.rccw) ? -1 : 1;
}
int speed_of(const StepCommand& s, Side side) { return side == Side::Left ? s.ls : s.rs; }

// Ticks (from 1) whose direction differs from the tick before; every side
// starts clockwise.
std::vector<int> reversal_ticks(const std::vector<StepCommand>& out, Side side) {
  std::vector<int> ticks;
  int prev = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int d = dir_of(out[i], side);
    if (d != prev) ticks.push_back(static_cast<int>(i) + 1);
    prev = d;
  }
  return ticks;
}

std::vector<int> speeds(const std::vector<StepCommand>& out, Side side) {
  std::vector<int> v;
  for (const StepCommand& s : out) v.push_back(speed_of(s, side));
  return v;
}

std::vector<int> running_ticks(const std::vector<StepCommand>& out, Side side) {
  std::vector<int> ticks;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (speed_of(out[i], side) != 0) ticks.push_back(static_cast<int>(i) + 1);
  }
  return ticks;
}

struct ReversalCase {
  const char* name;
  Effect run;
  int ticks;
  Side side;
  std::vector<int> expected;
};

TEST(DesignD, ReversalTicks) {
  const std::vector<ReversalCase> cases = {
      // rnd seeded with 1 ^ 0xD00D = 53260: first rev 2.91008263476703.
      {"sawa seed 1", {"sawa", {}}, 140, Side::Left, {33, 69, 105, 138}},
      {"kosu seed 1", {"kosu", {}}, 35, Side::Left, {8, 17, 26, 34}},
      {"sawa jitter 0",
       {"sawa", {{"jitter", 0}}},
       280,
       Side::Left,
       {34, 68, 102, 136, 170, 204, 238, 272}},
      {"kosu jitter 0",
       {"kosu", {{"rev_period", 0.7}, {"jitter", 0}}},
       50,
       Side::Left,
       {8, 16, 24, 32, 40, 48}},
      // Tick 1 is exactly 0.09 into the cycle, not below TICK: no reversal.
      {"kori left", {"kori", {}}, 42, Side::Left, {15, 29}},
      // The waiting right side starts just under 0.07 into its cycle and
      // reverses on its first running tick.
      {"kori right", {"kori", {}}, 35, Side::Right, {8, 22}},
      // Three decrements of 0.27 leave about 2.8e-17: the fourth runs out,
      // and the 0.18 s left at the end of a burst carries into the next.
      {"kari left", {"kari", {}}, 30, Side::Left, {4, 13, 22}},
      // rev_period 0.09 reaches exactly 0, which counts as run out: every
      // burst tick reverses.
      {"kari reverse every burst tick",
       {"kari", {{"rev_period", 0.09}}},
       25,
       Side::Left,
       {1, 2, 3, 4, 5, 11, 12, 13, 14, 20, 21, 22, 23, 24}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reversal_ticks(steps(c.run, c.ticks), c.side), c.expected) << c.name;
  }
}

TEST(DesignD, KoriBeats) {
  // Centre 42.2; the dip 42.2 * 0.4 lies below min_v and runs at 20.
  const auto out = steps({"kori", {}}, 22);
  const std::vector<int> left = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42,
                                 20, 20, 20, 42, 42, 42, 42, 42, 42, 42, 42};
  const std::vector<int> right = {0,  0,  0,  0,  0,  0,  0,  42, 42, 42, 42,
                                  42, 42, 42, 42, 42, 42, 42, 20, 20, 20, 42};
  EXPECT_EQ(speeds(out, Side::Left), left);
  EXPECT_EQ(speeds(out, Side::Right), right);
  // While the right side waits it reports clockwise.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dir_of(out[i], Side::Right), 1) << "tick " << i + 1;
}

TEST(DesignD, KoriDipRatioZeroStops) {
  const auto out = steps({"kori", {{"dip_ratio", 0}}}, 15);
  for (int tick = 1; tick <= 15; ++tick) {
    const bool dip = tick >= 12 && tick <= 14;
    EXPECT_EQ(out[tick - 1].ls, dip ? 0 : 42) << "tick " << tick;
  }
}

TEST(DesignD, KariBursts) {
  const auto out = steps({"kari", {}}, 25);
  // Tick 15 lies just above 0.45 into its cycle: the second burst is a tick
  // shorter than the first.
  const std::vector<int> left = {1, 2, 3, 4, 5, 11, 12, 13, 14, 20, 21, 22, 23, 24};
  EXPECT_EQ(running_ticks(out, Side::Left), left);
  // -0.45 plus five times 0.09 is still slightly below 0.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].rs, 0) << "tick " << i + 1;
    EXPECT_EQ(dir_of(out[i], Side::Right), 1) << "tick " << i + 1;
  }
  EXPECT_EQ(out[5].rs, 42);
  for (int tick : left) EXPECT_EQ(out[tick - 1].ls, 42) << "tick " << tick;
}

TEST(DesignD, KariOneTickBursts) {
  const auto out = steps({"kari", {{"burst_len", 0.09}}}, 26);
  // The left side's first position is exactly 0.09, not below burst_len.
  EXPECT_EQ(running_ticks(out, Side::Left), (std::vector<int>{11, 20}));
  EXPECT_EQ(running_ticks(out, Side::Right), (std::vector<int>{6, 16, 25}));
}

TEST(DesignD, PhaseLongerThanCycleNeverEnds) {
  const auto kori = steps({"kori", {{"cycle_period", 1.3}, {"on_time", 1.3}}}, 300);
  const auto kari = steps({"kari", {{"cycle_period", 0.9}, {"burst_len", 0.9}}}, 300);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(kori[i].ls, 42) << "kori tick " << i + 1;
    EXPECT_EQ(kari[i].ls, 42) << "kari tick " << i + 1;
  }
}

TEST(DesignD, RightOffsetZeroMirrorsLeft) {
  for (const char* motion : {"kori", "kari"}) {
    const auto out = steps({motion, {{"r_offset", 0}}}, 400);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].rs, out[i].ls) << motion << " tick " << i + 1;
      ASSERT_EQ(out[i].rccw, out[i].lccw) << motion << " tick " << i + 1;
    }
  }
}

TEST(DesignD, SawaTurnsSidesApartKosuTogether) {
  const auto sawa = steps({"sawa", {{"rev_period", 0.3}}}, 400);
  const auto kosu = steps({"kosu", {{"rev_period", 0.2}}}, 400);
  EXPECT_FALSE(sawa[0].lccw);
  EXPECT_TRUE(sawa[0].rccw);
  EXPECT_FALSE(kosu[0].lccw);
  EXPECT_FALSE(kosu[0].rccw);
  for (std::size_t i = 0; i < 400; ++i) {
    ASSERT_NE(sawa[i].lccw, sawa[i].rccw) << "tick " << i + 1;
    ASSERT_EQ(kosu[i].lccw, kosu[i].rccw) << "tick " << i + 1;
    ASSERT_EQ(sawa[i].ls, 42);
    ASSERT_EQ(sawa[i].rs, 42);
  }
}

// The source is seeded with |seed ^ 0xD00D|, the exclusive-or taken on the
// two's-complement form. Seeds whose results have equal magnitude play the
// same reversals; a sign-magnitude exclusive-or would tell them apart.
TEST(DesignD, SeedExclusiveOrOnTwosComplement) {
  // Reversals every 2 to 5 ticks, so that the draws show.
  const wire::Object jittery{{"rev_period", 0.3}, {"jitter", 0.5}};
  const BigInt two64 = BigInt(1) << 64;
  struct Pair {
    BigInt a, b;
  };
  const std::vector<Pair> same = {
      {-2, 0},                   // -2 ^ 0xD00D = -53261
      {-two64 - 3, two64 + 29},  // both give magnitude 2^64 + 53264
  };
  for (const auto& p : same) {
    for (const char* motion : {"sawa", "kosu"}) {
      const auto a = steps({motion, jittery, p.a}, 2000);
      const auto b = steps({motion, jittery, p.b}, 2000);
      EXPECT_TRUE(same_steps(a, b)) << motion << " seeds " << p.a << " and " << p.b;
    }
  }
  // And the seed does matter: 1 gives 53260, -1 gives -53262.
  EXPECT_FALSE(same_steps(steps({"sawa", jittery, 1}, 2000), steps({"sawa", jittery, -1}, 2000)));
}

TEST(DesignD, EqualArgumentsGiveEqualSequences) {
  for (const char* motion : {"sawa", "kosu", "kori", "kari"}) {
    const Effect r{motion, {}, 12345};
    EXPECT_TRUE(same_steps(steps(r, 1000), steps(r, 1000))) << motion;
  }
}

}  // namespace
}  // namespace motion_gen
