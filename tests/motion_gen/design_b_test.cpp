// Design B: epochs, bias, spike/pause/swap events and the two drifts over a
// design-A core seeded with seed ^ 0x5EED.
#include "motion_gen/motion_gen.h"
#include "motion_gen/random.h"
#include "tests/motion_gen/same_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

std::vector<StepCommand> steps(const std::string& design, const std::string& motion, int n,
                               const wire::Object& params = {}, const BigInt& seed = 1) {
  return steps_of(design, {motion, params, seed}, n);
}

std::vector<StepCommand> design_b(const std::string& motion, int n, const wire::Object& params = {},
                                  const BigInt& seed = 1) {
  return steps("B", motion, n, params, seed);
}

StepCommand swapped(const StepCommand& s) { return {s.rs, s.rccw, s.ls, s.lccw}; }

std::string show(const StepCommand& s) {
  return "(" + std::to_string(s.ls) + ", " + std::to_string(s.lccw) + ", " + std::to_string(s.rs) +
         ", " + std::to_string(s.rccw) + ")";
}

// Ticks (from 1) in [1, a.size()] at which two sequences differ.
std::vector<int> differing_ticks(const std::vector<StepCommand>& a,
                                 const std::vector<StepCommand>& b) {
  std::vector<int> ticks;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!(a[i] == b[i])) ticks.push_back(static_cast<int>(i) + 1);
  }
  return ticks;
}

// With the settings of `with`, but the other parameters of `base`.
wire::Object merged(wire::Object base, const wire::Object& with) {
  for (const auto& [k, v] : with) base.set(k, v);
  return base;
}

TEST(DesignB, WorkedExampleSawaSeed1) {
  const auto out = design_b("sawa", 400);
  const int first[] = {46, 46, 47, 47, 48};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i], (StepCommand{first[i], false, first[i], true})) << "tick " << i + 1;
  }
  // The first epoch ends on tick 135 with a swap: from there the left side
  // shows the core's right side, counter-clockwise at that tick.
  EXPECT_FALSE(out[133].lccw);
  EXPECT_TRUE(out[134].lccw);
  const auto unswapped = design_b("sawa", 400, {{"swap_prob", 0.0}});
  for (int tick = 1; tick <= 400; ++tick) {
    const StepCommand& s = out[tick - 1];
    const StepCommand& u = unswapped[tick - 1];
    ASSERT_EQ(s, tick < 135 ? u : swapped(u))
        << "tick " << tick << " " << show(s) << " vs " << show(u);
  }
  // The next boundary, tick 357, starts a pause that holds through tick 377.
  EXPECT_NE(out[355].ls, 0);
  for (int tick = 357; tick <= 377; ++tick) {
    EXPECT_EQ(out[tick - 1].ls, 0) << "tick " << tick;
    EXPECT_EQ(out[tick - 1].rs, 0) << "tick " << tick;
  }
  EXPECT_NE(out[377].ls, 0);
}

// Over a bare core (no bias, no centre drift, no warp, no events) design B
// plays exactly design A seeded with seed ^ 0x5EED. For "kori" and "kari" the
// core's sides are seeded from that value, so its sign matters.
TEST(DesignB, BareCoreIsDesignAWithDerivedSeed) {
  const wire::Object bare{{"bias_amp", 0},     {"c_drift_amp", 0},  {"i_drift_amp", 0.0},
                          {"spike_prob", 0.0}, {"tease_prob", 0.0}, {"swap_prob", 0.0},
                          {"epoch_lo", 3},     {"epoch_hi", 5}};
  const BigInt big = (BigInt(1) << 80) + 12345;
  struct Case {
    BigInt seed;
    BigInt core_seed;
  };
  const std::vector<Case> cases = {
      {1, 24300},
      {0, 24301},
      {-1, -24302},
      {-24302, -1},
      {big, big ^ BigInt(0x5EED)},
      {-big, -((big - 1) ^ BigInt(0x5EED)) - 1},
  };
  for (const char* motion : {"sawa", "kosu", "kori", "kari"}) {
    for (const auto& c : cases) {
      const auto b = design_b(motion, 1500, bare, c.seed);
      const auto a = steps("A", motion, 1500, {}, c.core_seed);
      const auto diff = differing_ticks(b, a);
      EXPECT_TRUE(diff.empty()) << motion << " seed " << c.seed << " first differs at tick "
                                << diff.front();
    }
  }
}

// The warp reaches only what reads the time: the "kosu" and "kori" cores
// count calls, so they play the same under any warp; "sawa" and "kari" do
// not.
TEST(DesignB, TimeWarpReachesOnlyTimeReadingCores) {
  const wire::Object no_warp{{"bias_amp", 0},     {"c_drift_amp", 0}, {"spike_prob", 0.0},
                             {"tease_prob", 0.0}, {"swap_prob", 0.0}, {"i_drift_amp", 0.0}};
  const wire::Object warp = merged(no_warp, {{"i_drift_amp", 0.6}});
  for (const char* motion : {"sawa", "kosu", "kori", "kari"}) {
    const bool reads_time = std::string(motion) == "sawa" || std::string(motion) == "kari";
    const auto diff =
        differing_ticks(design_b(motion, 1500, warp), design_b(motion, 1500, no_warp));
    EXPECT_EQ(diff.empty(), !reads_time) << motion;
  }
}

// Epochs of exactly 5 s put the first boundary on tick 56 (after 55
// subtractions 0.05 is left) and the next on tick 112; the core "sawa" never
// pauses. An event's ticks are those where the event's setting shows.
wire::Object epoch_fixture() { return {{"epoch_lo", 5}, {"epoch_hi", 5}, {"pause_prob", 0.0}}; }

TEST(DesignB, EventLengthsFromRepeatedSubtraction) {
  struct Case {
    double length;
    std::vector<int> ticks;
  };
  const std::vector<Case> cases = {
      {0.09, {56}},  // 0.09 - 0.09 is exactly 0: one tick
      {0.1, {56, 57}},
      {0.25, {56, 57, 58}},              // 0.25, 0.16, 0.07 left, then -0.02
      {0.45, {56, 57, 58, 59, 60, 61}},  // five subtractions leave ~3e-17
  };
  for (const auto& c : cases) {
    const wire::Object spike = merged(
        epoch_fixture(), {{"spike_prob", 1.0}, {"spike_lo", c.length}, {"spike_hi", c.length}});
    const auto lifted = design_b("sawa", 100, merged(spike, {{"spike_add", 40}}));
    const auto flat = design_b("sawa", 100, merged(spike, {{"spike_add", 0}}));
    EXPECT_EQ(differing_ticks(lifted, flat), c.ticks) << "spike " << c.length;
    for (int tick : c.ticks) {
      EXPECT_EQ(lifted[tick - 1].ls, std::min(80, flat[tick - 1].ls + 40)) << "tick " << tick;
    }

    if (c.length < 0.2) continue;  // below the tease range
    const wire::Object tease = merged(epoch_fixture(), {{"spike_prob", 0.0},
                                                        {"tease_prob", 1.0},
                                                        {"swap_prob", 0.0},
                                                        {"tease_lo", c.length},
                                                        {"tease_hi", c.length}});
    const auto paused = design_b("sawa", 100, tease);
    const auto running = design_b("sawa", 100, merged(tease, {{"tease_prob", 0.0}}));
    EXPECT_EQ(differing_ticks(paused, running), c.ticks) << "pause " << c.length;
    for (int tick : c.ticks) {
      const StepCommand& p = paused[tick - 1];
      const StepCommand& r = running[tick - 1];
      EXPECT_EQ(p.ls, 0);
      EXPECT_EQ(p.rs, 0);
      // The directions still come from the core.
      EXPECT_EQ(p.lccw, r.lccw) << "tick " << tick;
      EXPECT_EQ(p.rccw, r.rccw) << "tick " << tick;
    }
  }
}

TEST(DesignB, StoppedSidesStayStoppedAndSpikeLiftsThem) {
  // The core runs ticks 1-44, then pauses from tick 45 through 78. Strong
  // bias and centre drift do not start a stopped side; the spike of ticks
  // 56-61 lifts it to clamp(0 + 15) = min_v.
  const auto out = design_b("sawa", 85,
                            merged(epoch_fixture(), {{"pause_prob", 1.0},
                                                     {"on_lo", 4.0},
                                                     {"on_hi", 4.0},
                                                     {"pause_lo", 3.0},
                                                     {"pause_hi", 3.0},
                                                     {"spike_prob", 1.0},
                                                     {"spike_lo", 0.45},
                                                     {"spike_hi", 0.45},
                                                     {"bias_amp", 25},
                                                     {"c_drift_amp", 25}}));
  for (int tick = 1; tick <= 85; ++tick) {
    const StepCommand& s = out[tick - 1];
    const bool stopped = tick >= 45 && tick <= 78;
    const bool spiked = tick >= 56 && tick <= 61;
    const int expected = spiked ? 20 : stopped ? 0 : -1;
    if (expected >= 0) {
      EXPECT_EQ(s.ls, expected) << "tick " << tick;
      EXPECT_EQ(s.rs, expected) << "tick " << tick;
    } else {
      EXPECT_GE(s.ls, 20) << "tick " << tick;
    }
  }
}

// A pause of 5 to 8 s starts at the first boundary (tick 56) of seed 2; the
// second boundary (tick 112) rolls about 0.63, which swaps the sides with
// swap_prob 0.5 and starts nothing with swap_prob 0. Either way the pause
// ends there, long before its drawn length runs out.
TEST(DesignB, SwapOrQuietEpochEndsRunningEvent) {
  for (double swap_prob : {0.5, 0.0}) {
    const auto out = design_b("sawa", 130,
                              merged(epoch_fixture(), {{"spike_prob", 0.0},
                                                       {"tease_prob", 0.5},
                                                       {"swap_prob", swap_prob},
                                                       {"tease_lo", 5.0},
                                                       {"tease_hi", 8.0}}),
                              2);
    EXPECT_NE(out[54].ls, 0) << swap_prob;
    for (int tick = 56; tick <= 111; ++tick) EXPECT_EQ(out[tick - 1].ls, 0) << tick;
    for (int tick = 112; tick <= 130; ++tick) EXPECT_NE(out[tick - 1].ls, 0) << tick;
    // Swapped from tick 112 on only when the roll chose the swap.
    EXPECT_EQ(out[111].lccw, swap_prob == 0.0) << swap_prob;
  }
}

// The first boundary of seed 1 falls on tick 135; its roll is the tenth unit
// draw of the source seeded with 1 ^ 0xB00B (six for the drifts, the first
// epoch, then the new epoch and the bias).
double first_roll() {
  Random rnd(seed_xor(BigInt(1), BigInt(0xB00B)));
  for (int i = 0; i < 9; ++i) rnd.random();
  return rnd.random();
}

TEST(DesignB, CumulativeEventThresholds) {
  const double roll = first_roll();
  ASSERT_DOUBLE_EQ(roll, 0.633498914229015);
  // 0.059 + 0.158 + 0.41649891422901514 passes the roll when summed in the
  // order written, and does not when the last two are summed first.
  const double s1 = 0.059, s2 = 0.158, s3 = 0.41649891422901514;
  ASSERT_GT((s1 + s2) + s3, roll);
  ASSERT_LE(s1 + (s2 + s3), roll);

  const wire::Object none{{"spike_prob", 0.0}, {"tease_prob", 0.0}, {"swap_prob", 0.0}};
  const auto quiet = design_b("sawa", 300, none);
  enum Outcome { Nothing, Spike, Pause, Swap };
  struct Case {
    const char* name;
    double spike, tease, swap;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"roll equal to t_spike is no spike", roll, 0.0, 0.0, Nothing},
      {"t_spike just above the roll", std::nextafter(roll, 1.0), 0.0, 0.0, Spike},
      {"sum past 1 leaves no swap", 0.6, 0.6, 0.25, Pause},
      {"defaults swap", 0.3, 0.3, 0.25, Swap},
      {"thresholds summed in order", s1, s2, s3, Swap},
  };
  for (const auto& c : cases) {
    const auto out = design_b(
        "sawa", 300, {{"spike_prob", c.spike}, {"tease_prob", c.tease}, {"swap_prob", c.swap}});
    // Up to the next boundary (tick 357) only the first one's outcome shows.
    Outcome got = Nothing;
    if (out[134] == swapped(quiet[134]) && !(out[134] == quiet[134])) {
      got = Swap;
    } else if (out[134].ls == 0 && quiet[134].ls != 0) {
      got = Pause;
    } else if (!(out[134] == quiet[134])) {
      got = Spike;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_TRUE(differing_ticks(std::vector<StepCommand>(out.begin(), out.begin() + 134),
                                std::vector<StepCommand>(quiet.begin(), quiet.begin() + 134))
                    .empty())
        << c.name;
  }
}

// rnd is seeded with seed ^ 0xB00B on the two's-complement form; the first
// events of two negative seeds.
TEST(DesignB, NegativeSeeds) {
  const auto minus_one = design_b("sawa", 340, {}, -1);
  const int first[] = {46, 46, 46, 45, 45};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(minus_one[i], (StepCommand{first[i], false, first[i], true})) << "tick " << i + 1;
  }
  // The first boundary (tick 208) starts a spike, the second (338) a pause.
  const auto calm = design_b("sawa", 340, {{"spike_add", 0}}, -1);
  const auto lifted = differing_ticks(minus_one, calm);
  ASSERT_FALSE(lifted.empty());
  EXPECT_EQ(lifted.front(), 208);
  EXPECT_EQ(minus_one[337].ls, 0);
  EXPECT_NE(minus_one[336].ls, 0);

  // -(2^70) - 5: its first boundary, tick 150, starts a pause.
  const auto big = design_b("sawa", 152, {}, -(BigInt(1) << 70) - 5);
  EXPECT_EQ(big[0], (StepCommand{47, false, 47, true}));
  EXPECT_NE(big[148].ls, 0);
  EXPECT_EQ(big[149].ls, 0);
  EXPECT_EQ(big[150].ls, 0);
}

TEST(DesignB, EqualArgumentsGiveEqualSequences) {
  for (const char* motion : {"sawa", "kosu", "kori", "kari"}) {
    EXPECT_TRUE(
        differing_ticks(design_b(motion, 2000, {}, 77), design_b(motion, 2000, {}, 77)).empty())
        << motion;
  }
}

}  // namespace
}  // namespace motion_gen
