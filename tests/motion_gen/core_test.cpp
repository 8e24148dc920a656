// The generator core shared by every design: construction, the step and its
// time base, the centre speed, the clamp, the countdown timer and the drift.
#include "motion_gen/motion_gen.h"

#include "tests/support/shown.h"
#include "wire/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

using wire::BigInt;
using wire::Object;
using wire::Value;

// Collects n consecutive steps, advancing g; comparing two results compares whole sequences.
std::vector<StepCommand> run(MotionGen& g, int n) {
  std::vector<StepCommand> out;
  for (int i = 0; i < n; ++i) out.push_back(g.step());
  return out;
}

// Bounds may come in either order (90, 20 gives 20..90), the seed may exceed int64, t starts at 0,
// and design A's "sawa" resolves ten parameters.
TEST(MotionGenConstruction, StoresArgumentsAndOrdersTheRange) {
  MotionGen g("A", "sawa", 0.37, 90, 20, BigInt("-123456789012345678901234567890"));
  EXPECT_EQ(g.design(), "A");
  EXPECT_EQ(g.motion(), "sawa");
  EXPECT_EQ(g.p(), 0.37);
  EXPECT_EQ(g.min_v(), 20);
  EXPECT_EQ(g.max_v(), 90);
  EXPECT_EQ(g.seed(), BigInt("-123456789012345678901234567890"));
  EXPECT_EQ(g.t(), 0.0);
  EXPECT_EQ(g.params().size(), 10u);
}

// The defaults are 20..80 and seed 1, and build with the same names yields the same 50 steps.
TEST(MotionGenConstruction, DefaultArguments) {
  MotionGen g("A", "kosu", 0.5);
  EXPECT_EQ(g.min_v(), 20);
  EXPECT_EQ(g.max_v(), 80);
  EXPECT_EQ(g.seed(), 1);
  auto b = build("A", "kosu", 0.5);
  EXPECT_EQ(run(g, 50), run(*b, 50));
}

struct ScaleCase {
  std::int64_t min_v;
  std::int64_t max_v;
  double max_scale;
  std::int64_t want_max;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
  *os << c.min_v << ".." << c.max_v << " scaled " << test::shown(c.max_scale);
}

class MaxScale : public testing::TestWithParam<ScaleCase> {};

// max_scale multiplies the upper bound, rounding half to even, and never below min: 85 * 0.5 =
// 42.5 gives 42, 75 * 0.5 = 37.5 gives 38, 80 * 0.1 = 8 is raised to 10, and 5 * 0.1 = 0.5 gives
// 0.
TEST_P(MaxScale, RoundsHalfToEvenAndNeverBelowMin) {
  const ScaleCase& c = GetParam();
  const Object params{{"max_scale", Value(c.max_scale)}};
  MotionGen g("A", "sawa", 0.37, c.min_v, c.max_v, 1, &params);
  EXPECT_EQ(g.min_v(), c.min_v);
  EXPECT_EQ(g.max_v(), c.want_max);
}

INSTANTIATE_TEST_SUITE_P(Cases, MaxScale,
                         testing::Values(ScaleCase{10, 85, 0.5, 42}, ScaleCase{10, 75, 0.5, 38},
                                         ScaleCase{10, 70, 0.25, 18}, ScaleCase{10, 80, 0.1, 10},
                                         ScaleCase{0, 100, 1.0, 100}, ScaleCase{0, 5, 0.1, 0}));

// 80 * 0.1 rises back to the minimum, collapsing the range to 10..10, so every motion can output
// only 0 or 10.
TEST(MotionGenConstruction, ScaledToMinimumEverySpeedIsTheMinimum) {
  const Object params{{"max_scale", Value(0.1)}};
  for (std::string_view m : MOTIONS) {
    MotionGen g("A", std::string(m), 0.37, 10, 80, 1, &params);
    for (const StepCommand& s : run(g, 300)) {
      EXPECT_TRUE(s.ls == 0 || s.ls == 10) << m << " " << s.ls;
      EXPECT_TRUE(s.rs == 0 || s.rs == 10) << m << " " << s.rs;
    }
  }
}

// With a 0..0 range every motion outputs zero even at strength 0.9.
TEST(MotionGenConstruction, ZeroRangeGivesOnlyZero) {
  for (std::string_view m : MOTIONS) {
    MotionGen g("A", std::string(m), 0.9, 0, 0, 5);
    for (const StepCommand& s : run(g, 300)) {
      EXPECT_EQ(s.ls, 0) << m;
      EXPECT_EQ(s.rs, 0) << m;
    }
  }
}

struct BadName {
  std::string design;
  std::string motion;
};

void PrintTo(const BadName& c, std::ostream* os) {
  *os << test::shown(c.design) << " " << test::shown(c.motion);
}

class UnknownNames : public testing::TestWithParam<BadName> {};

TEST_P(UnknownNames, FailWithEmptyTextBeforeParameters) {
  // The parameters would fail resolution with an overflow: the name check
  // must come first, so the error is the empty one.
  const Object params{{"rev_lo", Value(BigInt(std::string(400, '9')))}};
  // Names match exactly: a lower-case design, a capitalised motion or a trailing space are all
  // rejected.
  try {
    MotionGen g(GetParam().design, GetParam().motion, 0.37, 20, 80, 1, &params);
    FAIL() << "constructed";
  } catch (const UnknownName& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnknownNames,
                         testing::Values(BadName{"E", "sawa"}, BadName{"a", "sawa"},
                                         BadName{"", "sawa"}, BadName{"A", "Sawa"},
                                         BadName{"A", "sawa "}, BadName{"A", ""},
                                         BadName{"B", "kara"}));

// With valid names, the 400-digit rev_lo overflows during resolution and wire::OverflowError
// leaves the constructor unchanged.
TEST(MotionGenConstruction, ResolveErrorsPassThrough) {
  const Object params{{"rev_lo", Value(BigInt(std::string(400, '9')))}};
  EXPECT_THROW(MotionGen("A", "sawa", 0.37, 20, 80, 1, &params), wire::OverflowError);
}

// The expected centres fit min + p * (max - min): 10 + 0.37 * 70 = 35.9 and 20 + 0.37 * 60 = 42.2;
// with max_scale 0.5, 85 becomes 42, so p = 1 gives 42.
TEST(MotionGenCentre, SpeedFromStrength) {
  EXPECT_EQ(MotionGen("A", "sawa", 0.0, 10, 80).c(), 10.0);
  EXPECT_EQ(MotionGen("A", "sawa", 1.0, 10, 80).c(), 80.0);
  EXPECT_EQ(MotionGen("A", "sawa", 0.37, 10, 80).c(), 35.9);
  EXPECT_EQ(MotionGen("A", "sawa", 0.37, 20, 80).c(), 42.2);
  // Scaling happens before the centre is placed.
  const Object half{{"max_scale", Value(0.5)}};
  EXPECT_EQ(MotionGen("A", "sawa", 1.0, 10, 85, 1, &half).c(), 42.0);
}

struct ClampCase {
  double s;
  int want;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << test::shown(c.s); }

class Clamp : public testing::TestWithParam<ClampCase> {};

// Values at or below 0.5, and NaN, give 0; others round half to even, then bound into range:
// 0.5000001 rounds to 1 and rises to 20, 20.5 gives 20, 21.5 gives 22, infinity gives 80.
TEST_P(Clamp, StopsAtHalfOtherwiseRoundsIntoRange) {
  const MotionGen g("A", "sawa", 0.37, 20, 80);
  EXPECT_EQ(g.clamp(GetParam().s), GetParam().want) << GetParam().s;
}

INSTANTIATE_TEST_SUITE_P(Cases, Clamp,
                         testing::Values(ClampCase{0.5, 0}, ClampCase{0.5000001, 20},
                                         ClampCase{0.0, 0}, ClampCase{-30.0, 0},
                                         ClampCase{19.4, 20}, ClampCase{20.5, 20},
                                         ClampCase{21.5, 22}, ClampCase{36.5, 36},
                                         ClampCase{37.5, 38}, ClampCase{42.2, 42},
                                         ClampCase{79.5, 80}, ClampCase{80.4, 80},
                                         ClampCase{1000.0, 80}, ClampCase{1e300, 80},
                                         ClampCase{std::numeric_limits<double>::infinity(), 80},
                                         ClampCase{std::numeric_limits<double>::quiet_NaN(), 0}));

// With min 0 nothing is raised, so the rounding shows directly: 2.5 gives 2.
TEST(MotionGenClamp, RangeStartingAtZeroGivesSmallSpeeds) {
  const MotionGen g("A", "sawa", 0.37, 0, 80);
  EXPECT_EQ(g.clamp(0.5000001), 1);
  EXPECT_EQ(g.clamp(1.5), 2);
  EXPECT_EQ(g.clamp(2.5), 2);
}

// t grows by adding the 0.09 tick each step, so 100 steps leave the rounding residue
// 8.999999999999991 rather than exactly 9.
TEST(MotionGenStep, TimeAccumulatesByRepeatedAddition) {
  MotionGen g("A", "kosu", 0.37);
  g.step();
  EXPECT_EQ(g.t(), 0.09);
  for (int i = 1; i < 100; ++i) g.step();
  EXPECT_EQ(g.t(), 8.999999999999991);
}

TEST(MotionGenStep, NegativeDirectionIsCounterClockwise) {
  // "sawa" always turns the right side against the left: both flag values
  // appear, and they are always opposite.
  MotionGen g("A", "sawa", 0.37);
  bool seen_ccw = false;
  bool seen_cw = false;
  for (int i = 0; i < 40; ++i) {
    const StepCommand s = g.step();
    EXPECT_NE(s.lccw, s.rccw);
    (s.lccw ? seen_ccw : seen_cw) = true;
  }
  EXPECT_TRUE(seen_ccw);
  EXPECT_TRUE(seen_cw);
}

// A second generator built after the first has taken 100 steps must not shift the first's
// remaining 400, so generators share no random state.
TEST(MotionGenStep, EqualArgumentsGiveEqualSequencesIndependently) {
  const Object params{{"noise_amp", Value(7)}, {"rev_lo", Value(0.2)}};
  for (std::string_view m : MOTIONS) {
    const std::string motion(m);
    MotionGen a("A", motion, 0.6, 15, 95, BigInt("98765432109876543210"), &params);
    std::vector<StepCommand> first = run(a, 100);
    // A second generator built mid-way leaves the first one's course alone.
    MotionGen b("A", motion, 0.6, 15, 95, BigInt("98765432109876543210"), &params);
    std::vector<StepCommand> rest_a = run(a, 400);
    first.insert(first.end(), rest_a.begin(), rest_a.end());
    EXPECT_EQ(run(b, 500), first) << motion;
  }
}

TEST(MotionGenStep, SeedChangesTheSequence) {
  MotionGen a("A", "kosu", 0.37, 20, 80, 1);
  MotionGen b("A", "kosu", 0.37, 20, 80, 2);
  EXPECT_NE(run(a, 100), run(b, 100));
}

// The countdown draws from [lo, hi], and step subtracts; 0.1 - 0.09 leaves about 0.01, and the
// next step reaches -0.08, expires and redraws without carrying the overshoot.
TEST(Timer, ExpiresWhenCountdownReachesZeroAndDropsOvershoot) {
  auto rnd = std::make_shared<Random>(BigInt(1));
  Timer t(rnd, 0.1, 0.1);
  EXPECT_EQ(t.left(), 0.1);
  EXPECT_FALSE(t.step(0.09));
  EXPECT_NEAR(t.left(), 0.01, 1e-12);
  EXPECT_TRUE(t.step(0.09));
  EXPECT_EQ(t.left(), 0.1);  // fresh draw, the 0.08 below zero dropped
}

TEST(Timer, ExactlyZeroExpires) {
  auto rnd = std::make_shared<Random>(BigInt(1));
  Timer t(rnd, 0.5, 0.5);
  // A countdown reaching exactly zero counts as expired.
  EXPECT_TRUE(t.step(0.5));
}

// ref mirrors rnd from the same seed: the initial and the renewed countdown each match one uniform
// draw, and the next raw number still matches, so the timer takes nothing else from the shared
// source.
TEST(Timer, EachCountdownIsOneUniformDraw) {
  auto rnd = std::make_shared<Random>(BigInt(4));
  Random ref{BigInt(4)};
  Timer t(rnd, 2.0, 0.5);  // bounds in either order
  EXPECT_EQ(t.left(), ref.uniform(2.0, 0.5));
  while (!t.step(TICK)) {
  }
  EXPECT_EQ(t.left(), ref.uniform(2.0, 0.5));
  EXPECT_EQ(rnd->random(), ref.random());
}

// Three numbers are drawn: u1 sets the main period to 0.85..1.15 times 8, t2 is t1 / 2.3, and u2
// and u3 give phases up to 6.28. The value blends the two sines at 0.65 and 0.35 times the
// amplitude, so its magnitude stays within 5.
TEST(Drift, DrawsThreeNumbersAndStaysWithinAmplitude) {
  Random rnd{BigInt(11)};
  Random ref{BigInt(11)};
  const Drift d(rnd, 8, 5);
  const double u1 = ref.random();
  const double u2 = ref.random();
  const double u3 = ref.random();
  EXPECT_EQ(rnd.random(), ref.random());  // nothing more taken

  const double t1 = 8 * (0.85 + u1 * 0.3);
  const double t2 = t1 / 2.3;
  const double p1 = u2 * 6.28;
  const double p2 = u3 * 6.28;
  for (double t : {0.09, 1.0, 7.3, 123.45}) {
    const double want =
        5 * (0.65 * std::sin(6.283 * t / t1 + p1) + 0.35 * std::sin(6.283 * t / t2 + p2));
    EXPECT_EQ(d(t), want) << t;
  }
  double t = 0.0;
  for (int i = 0; i < 5000; ++i) {
    t += TICK;
    EXPECT_LE(std::fabs(d(t)), 5.0);
  }
}

// Zero amplitude gives 0 at any time.
TEST(Drift, ZeroAmplitudeIsFlat) {
  Random rnd{BigInt(2)};
  const Drift d(rnd, 30, 0);
  EXPECT_EQ(d(0.09), 0.0);
  EXPECT_EQ(d(55.5), 0.0);
}

}  // namespace
}  // namespace motion_gen
