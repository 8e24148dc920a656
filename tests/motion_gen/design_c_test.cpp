// Design C: the phrase machine (attack, sustain, release, pause), the hand
// choice and the independent reversal countdown.
#include "motion_gen/motion_gen.h"
#include "motion_gen/random.h"
#include "tests/motion_gen/same_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

std::vector<StepCommand> steps(const Effect& e, int n) { return steps_of("C", e, n); }

// A noiseless phrase on a 0..100 range at p 1, so that a playing speed reads
// as the envelope in percent. Fixed lengths: attack 0.3 s, sustain 0.2 s,
// release 0.3 s, pause 0; every phrase is played by both hands.
wire::Object envelope_params() {
  return {{"noise_amp", 0}, {"hand_both", 1.0}, {"rest_ratio", 0.0}, {"atk_lo", 0.3},
          {"atk_hi", 0.3},  {"sus_lo", 0.2},    {"sus_hi", 0.2},     {"rel_lo", 0.3},
          {"rel_hi", 0.3},  {"pause_lo", 0.0},  {"pause_hi", 0.0},   {"rev_lo", 6.0},
          {"rev_hi", 6.0}};
}

TEST(DesignC, WorkedSequenceKariSeed1) {
  // Centre 42.2, idle clamp(14.77) = 20. Attack about 0.1282 s, first
  // reversal after about 0.3095 s, hand "right".
  const std::vector<StepCommand> expected = {
      {20, false, 27, false}, {20, false, 44, false}, {20, false, 43, false},  // 1-3
      {20, true, 42, true},   {20, true, 43, true},   {20, true, 39, true},    // 4-6
      {20, true, 39, true},   {20, false, 39, false}, {20, false, 36, false},  // 7-9
      {20, false, 38, false}, {20, false, 40, false}, {20, true, 45, true},    // 10-12
      {20, true, 28, true},   {20, true, 20, true},   {20, true, 20, true},    // 13-15
      {0, false, 0, false},   {0, false, 0, false},   {0, false, 0, false},    // 16-18 pause
      {0, false, 0, false},   {0, false, 0, false},   {0, true, 0, true},      // 19-21
      {0, true, 0, true},     {0, true, 0, true},                              // 22-23
      {20, true, 20, true},   {32, false, 32, false},  // 24: new attack, hand "both"
  };
  EXPECT_TRUE(same_steps(steps({"kari", {}}, 25), expected));
}

TEST(DesignC, EnvelopeAtPhaseStarts) {
  struct Case {
    const char* name;
    double sus_decay;
    std::vector<int> speeds;
  };
  const std::vector<Case> cases = {
      // Attack rises 0.3, 0.6, 0.9; the sustain (tick 4) and the release
      // (tick 7) both begin at exactly 1; the one-tick pause (11) is 0, and
      // the attack after it begins at amp 0 (12).
      {"decaying sustain", 0.12, {30, 60, 90, 100, 95, 89, 100, 70, 40, 10, 0, 0, 30, 60, 90, 100}},
      {"sus_decay 0 holds 1",
       0.0,
       {30, 60, 90, 100, 100, 100, 100, 70, 40, 10, 0, 0, 30, 60, 90, 100}},
  };
  for (const auto& c : cases) {
    wire::Object params = envelope_params();
    params.set("sus_decay", c.sus_decay);
    const auto out = steps({"kari", params, 1, 1.0, 0, 100}, 16);
    std::vector<int> ls, rs;
    for (const StepCommand& s : out) {
      ls.push_back(s.ls);
      rs.push_back(s.rs);
    }
    EXPECT_EQ(ls, c.speeds) << c.name;
    EXPECT_EQ(rs, c.speeds) << c.name;
  }
}

TEST(DesignC, ShortAttackEndsOnFirstTick) {
  wire::Object params = envelope_params();
  params.set("atk_lo", 0.05);
  params.set("atk_hi", 0.09);
  const auto out = steps({"kosu", params, 7, 1.0, 0, 100}, 1);
  EXPECT_EQ(out[0].ls, 100);  // already sustaining, amp 1
}

// The hand is the build's third draw, a unit draw r. With a noiseless
// sustain from tick 1 and a silent idle side, tick 1 shows the hand.
TEST(DesignC, HandThresholds) {
  Random rnd(seed_xor(BigInt(1), BigInt(0xCAFE)));
  rnd.random();
  rnd.random();
  const double r = rnd.random();
  ASSERT_DOUBLE_EQ(r, 0.7343539592567851);

  // 0.445 + 0.2893539592567852 rounds to r as a double although the exact
  // sum lies above it: the sum is taken first, in doubles.
  const double a = 0.445;
  const double b = 0.2893539592567852;
  ASSERT_EQ(a + b, r);

  enum Hand { Both, Left, Right };
  struct Case {
    const char* name;
    double hand_both;
    double hand_left;
    Hand expected;
  };
  const std::vector<Case> cases = {
      {"r equal to hand_both is not below it", r, 0.0, Right},
      {"just above r", std::nextafter(r, 1.0), 0.0, Both},
      {"left window", 0.5, 0.3, Left},
      {"sum equal to r is not above it", 0.0, r, Right},
      {"double sum equals r", a, b, Right},
      {"hand_both 1 always both", 1.0, 0.0, Both},
      {"weights past 1 leave no right", 0.0, 1.0, Left},
  };
  for (const auto& c : cases) {
    wire::Object params = envelope_params();
    params.set("atk_lo", 0.05);
    params.set("atk_hi", 0.05);
    params.set("hand_both", c.hand_both);
    params.set("hand_left", c.hand_left);
    const StepCommand s = steps({"kari", params, 1, 1.0, 0, 100}, 1)[0];
    const Hand got = s.ls == 100 && s.rs == 100 ? Both
                     : s.ls == 100 && s.rs == 0 ? Left
                     : s.ls == 0 && s.rs == 100 ? Right
                                                : Hand(-1);
    EXPECT_EQ(got, c.expected) << c.name << " (" << s.ls << ", " << s.rs << ")";
  }
}

TEST(DesignC, IdleSideSpeed) {
  struct Case {
    double rest_ratio;
    std::int64_t min_v;
    int idle;
  };
  // Centre 100: the idle side runs at clamp(100 * rest_ratio).
  const std::vector<Case> cases = {
      {0.0, 0, 0},
      {0.004, 0, 0},  // 0.4 is not above 0.5
      {0.3, 0, 30},
      {0.3, 50, 50},  // raised to min_v
  };
  for (const auto& c : cases) {
    wire::Object params = envelope_params();
    params.set("atk_lo", 0.05);
    params.set("atk_hi", 0.05);
    params.set("hand_both", 0.0);
    params.set("hand_left", 1.0);
    params.set("rest_ratio", c.rest_ratio);
    // p 1 puts the centre at max_v whatever min_v is.
    const StepCommand s = steps({"kari", params, 1, 1.0, c.min_v, 100}, 1)[0];
    EXPECT_EQ(s.ls, 100) << c.rest_ratio;
    EXPECT_EQ(s.rs, c.idle) << c.rest_ratio << " min_v " << c.min_v;
  }
}

TEST(DesignC, DirectionsPerMotion) {
  for (const char* motion : {"sawa", "kosu", "kori", "kari"}) {
    const bool opposite = std::string(motion) == "sawa";
    const auto out = steps({motion, {{"rev_lo", 0.09}, {"rev_hi", 0.5}}, 99}, 2000);
    bool reversed = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].rccw, opposite ? !out[i].lccw : out[i].lccw) << motion << " step " << i + 1;
      reversed = reversed || out[i].lccw;
    }
    EXPECT_TRUE(reversed) << motion;
  }
}

TEST(DesignC, DirectionReversesDuringPause) {
  // Long pauses, fast reversals: both speeds stay 0 while the flags turn.
  wire::Object params = envelope_params();
  params.set("pause_lo", 3.0);
  params.set("pause_hi", 3.0);
  params.set("rev_lo", 0.27);
  params.set("rev_hi", 0.27);
  const auto out = steps({"kosu", params, 1, 1.0, 0, 100}, 40);
  // Phrase: attack 3 ticks, sustain 3, release 4, then the pause from tick 11.
  int flips = 0;
  for (int tick = 11; tick <= 40; ++tick) {
    EXPECT_EQ(out[tick - 1].ls, 0) << tick;
    EXPECT_EQ(out[tick - 1].rs, 0) << tick;
    if (out[tick - 1].lccw != out[tick - 2].lccw) ++flips;
  }
  EXPECT_GE(flips, 5);
}

// rnd is seeded with |seed ^ 0xCAFE|, the exclusive-or taken on the
// two's-complement form. Seeds whose results have equal magnitude play the
// same phrases; a sign-magnitude exclusive-or would tell them apart.
TEST(DesignC, SeedExclusiveOrOnTwosComplement) {
  const BigInt two100 = BigInt(1) << 100;
  struct Pair {
    BigInt a, b;
  };
  const std::vector<Pair> same = {
      {-2, 510},                    // -51968 and 51968
      {-1, 1},                      // 0xCAFE is even: odd s and -s agree
      {-(two100 + 8), two100 + 4},  // magnitude 2^100 + 0xCAFA
      {-(two100 + 7), two100 + 7},
  };
  for (const auto& p : same) {
    EXPECT_TRUE(same_steps(steps({"kori", {}, p.a}, 2000), steps({"kori", {}, p.b}, 2000)))
        << "seeds " << p.a << " and " << p.b;
  }
  EXPECT_FALSE(same_steps(steps({"kori", {}, -2}, 2000), steps({"kori", {}, 2}, 2000)));
}

}  // namespace
}  // namespace motion_gen
