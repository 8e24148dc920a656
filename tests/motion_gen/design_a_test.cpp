// Design A: the seed-1 worked sequences tick by tick, and the countdown
// semantics (which tick a stretch, pause, dip, burst or rest ends on) that
// decide every later output.
#include "motion_gen/motion_gen.h"
#include "tests/support/shown.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

using wire::BigInt;
using wire::Object;
using wire::Value;

// A tick in the tick function's own terms: directions as +1 / -1.
struct T {
  int ls, ld, rs, rd;
  bool operator==(const T&) const = default;
};

std::ostream& operator<<(std::ostream& os, const T& t) {
  return os << "(" << t.ls << ", " << t.ld << ", " << t.rs << ", " << t.rd << ")";
}

// Ticks 1..n (index 0 is tick 1).
std::vector<T> ticks(MotionGen& g, int n) {
  std::vector<T> out;
  for (int i = 0; i < n; ++i) {
    const StepCommand s = g.step();
    out.push_back(T{s.ls, s.lccw ? -1 : 1, s.rs, s.rccw ? -1 : 1});
  }
  return out;
}

std::vector<T> worked(const std::string& motion, int n, const Object* params = nullptr,
                      BigInt seed = 1) {
  MotionGen g("A", motion, 0.37, 20, 80, std::move(seed), params);
  return ticks(g, n);
}

// First tick (1-based) at which pred holds, or 0.
template <class Pred>
int first_tick(const std::vector<T>& v, Pred pred) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (pred(v[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::vector<int> left_speeds(const std::vector<T>& v, int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(v[i - 1].ls);
  return out;
}

std::vector<int> right_speeds(const std::vector<T>& v, int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(v[i - 1].rs);
  return out;
}

// Lengths of the runs of ticks whose left speed is zero / non-zero, in order.
std::vector<std::pair<bool, int>> zero_runs(const std::vector<T>& v) {
  std::vector<std::pair<bool, int>> out;
  for (const T& t : v) {
    const bool zero = t.ls == 0;
    if (out.empty() || out.back().first != zero) out.push_back({zero, 0});
    ++out.back().second;
  }
  return out;
}

// --- sawa ---------------------------------------------------------------

TEST(DesignASawa, WorkedSequenceSeed1) {
  const std::vector<T> v = worked("sawa", 200);
  EXPECT_EQ(left_speeds(v, 1, 5), (std::vector<int>{38, 38, 39, 39, 40}));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(v[i - 1], (T{v[i - 1].ls, 1, v[i - 1].ls, -1}));
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.ld == -1; }), 24);
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.ls == 0; }), 110);
  EXPECT_EQ(v[109].rs, 0);
  for (const T& t : v) {
    EXPECT_EQ(t.rs, t.ls);
    EXPECT_EQ(t.rd, -t.ld);  // opposite in every tick, at speed 0 too
  }
}

TEST(DesignASawa, NegativeSeedGivesTheSameSequence) {
  EXPECT_EQ(worked("sawa", 300, nullptr, -1), worked("sawa", 300));
}

TEST(DesignASawa, PauseProbabilityZeroNeverPauses) {
  const Object params{{"pause_prob", Value(0)}, {"on_lo", Value(0.5)}, {"on_hi", Value(0.5)}};
  for (const T& t : worked("sawa", 2000, &params)) ASSERT_NE(t.ls, 0);
}

TEST(DesignASawa, PauseOfHalfTickMultipleLastsOneTickLonger) {
  // Every stretch ends in a pause. The first stretch (drawn at build) runs
  // ticks 1-5; a pause of 0.45 s covers 6 ticks (five subtractions leave
  // about 3e-17 > 0), a later stretch of 0.5 s covers 6 ticks.
  const Object params{{"pause_prob", Value(1.0)},
                      {"on_lo", Value(0.5)},
                      {"on_hi", Value(0.5)},
                      {"pause_lo", Value(0.45)},
                      {"pause_hi", Value(0.45)}};
  const auto runs = zero_runs(worked("sawa", 6 + 12 * 20, &params));
  ASSERT_EQ(runs.front(), (std::pair<bool, int>{false, 5}));
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    EXPECT_EQ(runs[i], (std::pair<bool, int>{i % 2 == 1, 6})) << i;
  }
}

TEST(DesignASawa, ZeroLengthPauseIsOneTick) {
  const Object params{{"pause_prob", Value(1.0)},
                      {"on_lo", Value(0.5)},
                      {"on_hi", Value(0.5)},
                      {"pause_lo", Value(0)},
                      {"pause_hi", Value(0)}};
  const std::vector<T> v = worked("sawa", 200, &params);
  for (int i = 1; i <= 200; ++i) {
    // Zero at ticks 6, 13, 20, ...: 5 (then 6) running ticks and 1 pause.
    EXPECT_EQ(v[i - 1].ls == 0, i % 7 == 6) << i;
  }
}

// --- kosu ---------------------------------------------------------------

TEST(DesignAKosu, WorkedSequenceSeed1) {
  const std::vector<T> v = worked("kosu", 120);
  EXPECT_EQ(left_speeds(v, 1, 6), (std::vector<int>{41, 42, 42, 43, 44, 40}));
  EXPECT_EQ(right_speeds(v, 1, 6), (std::vector<int>{41, 42, 42, 43, 41, 42}));
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.ld == -1; }), 7);
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.ls == 0; }), 83);
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.rs == 0; }), 87);
}

// The right side copies the left of the same tick for the first `lag`
// ticks, then the left of `lag` ticks before.
void expect_lag(const std::vector<T>& v, std::size_t lag) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const T& src = i < lag ? v[i] : v[i - lag];
    ASSERT_EQ(v[i].rs, src.ls) << "tick " << i + 1 << " lag " << lag;
    ASSERT_EQ(v[i].rd, src.ld) << "tick " << i + 1 << " lag " << lag;
  }
}

struct LagCase {
  const char* name;
  double phase;  // phase_lo = phase_hi; < 0: defaults
  std::size_t lag;
};

void PrintTo(const LagCase& c, std::ostream* os) {
  if (c.phase < 0) {
    *os << "default phase";
  } else {
    *os << "phase " << test::shown(c.phase);
  }
}

class DesignAKosuLag : public testing::TestWithParam<LagCase> {};

TEST_P(DesignAKosuLag, RightSideRepeatsLeftLater) {
  Object params;
  if (GetParam().phase >= 0) {
    params.set("phase_lo", Value(GetParam().phase));
    params.set("phase_hi", Value(GetParam().phase));
  }
  expect_lag(worked("kosu", 600, &params), GetParam().lag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesignAKosuLag,
    testing::Values(LagCase{"DefaultsSeed1", -1, 4},
                    LagCase{"TieRoundsToEven", 0.225, 2},  // 0.225 / 0.09 == 2.5
                    LagCase{"ZeroRaisedToOne", 0.0, 1},
                    // phase_lo's top: 1.5 / 0.09 == 16.67
                    LagCase{"HighestLowBound", 1.5, 17}),
    [](const testing::TestParamInfo<LagCase>& info) { return info.param.name; });

TEST(DesignAKosu, PauseOfHalfTickMultipleGivesSixZeroTicks) {
  const Object params{{"pause_lo", Value(0.45)},
                      {"pause_hi", Value(0.45)},
                      {"run_lo", Value(0.5)},
                      {"run_hi", Value(1.0)}};
  const auto runs = zero_runs(worked("kosu", 3000, &params));
  int pauses = 0;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    if (runs[i].first) {
      EXPECT_EQ(runs[i].second, 6) << i;
      ++pauses;
    }
  }
  EXPECT_GT(pauses, 50);
}

TEST(DesignAKosu, ZeroLengthPauseGivesNoZeroTick) {
  const Object params{{"pause_lo", Value(0)},
                      {"pause_hi", Value(0)},
                      {"run_lo", Value(0.5)},
                      {"run_hi", Value(0.5)}};
  for (const T& t : worked("kosu", 2000, &params)) ASSERT_NE(t.ls, 0);
}

TEST(DesignAKosu, RunIsTimedFromTheStartOfThePauseBeforeIt) {
  // A pause longer than the run: when it ends, `next` has run out already,
  // so one running tick follows and the next pause starts right after.
  const Object params{{"pause_lo", Value(1.0)}, {"pause_hi", Value(1.0)}, {"run_lo", Value(0.5)},
                      {"run_hi", Value(0.5)},   {"phase_lo", Value(0)},   {"phase_hi", Value(0)}};
  const auto runs = zero_runs(worked("kosu", 400, &params));
  ASSERT_GT(runs.size(), 6u);
  for (std::size_t i = 2; i + 1 < runs.size(); ++i) {
    EXPECT_EQ(runs[i].second, runs[i].first ? 12 : 1) << i;
  }
}

// --- kori ---------------------------------------------------------------

TEST(DesignAKori, WorkedSequenceSeed1) {
  const std::vector<T> v = worked("kori", 60);
  EXPECT_EQ(left_speeds(v, 1, 13),
            (std::vector<int>{35, 46, 34, 37, 52, 36, 45, 41, 20, 20, 20, 20, 36}));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(v[i - 1].rs, 0) << i;
    EXPECT_EQ(v[i - 1].rd, 1) << i;
  }
  EXPECT_EQ(right_speeds(v, 5, 12), (std::vector<int>{39, 36, 42, 42, 42, 41, 37, 20}));
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.ld == -1; }), 22);
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.rd == -1; }), 23);
}

TEST(DesignAKori, RightSideIsDelayedByWarmTicks) {
  // The phase draw comes from the design's own source and the sides from
  // their own, so only the delay differs between these two generators.
  const Object warm1{{"phase_lo", Value(0)}, {"phase_hi", Value(0)}};
  const Object warm4{{"phase_lo", Value(0.36)}, {"phase_hi", Value(0.36)}};
  const std::vector<T> a = worked("kori", 400, &warm1);
  const std::vector<T> b = worked("kori", 400, &warm4);
  EXPECT_EQ(a[0].rs, 0);
  EXPECT_EQ(a[0].rd, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i].rs, 0) << i;
    EXPECT_EQ(b[i].rd, 1) << i;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].ls, b[i].ls);
    EXPECT_EQ(a[i].ld, b[i].ld);
    if (i >= 4) {
      EXPECT_EQ(b[i].rs, a[i - 3].rs) << i;
      EXPECT_EQ(b[i].rd, a[i - 3].rd) << i;
    }
  }
}

TEST(DesignAKori, PhaseLengthsFollowRepeatedSubtraction) {
  // Hold 0.6 s, dip 0.2 s, no noise, dips at 0: the first hold gives six
  // ticks, every dip three, every later hold seven.
  const Object params{{"hold_lo", Value(0.6)}, {"hold_hi", Value(0.6)},  {"dip_lo", Value(0.2)},
                      {"dip_hi", Value(0.2)},  {"hold_noise", Value(0)}, {"dip_ratio", Value(0)},
                      {"phase_lo", Value(0)},  {"phase_hi", Value(0)}};
  const std::vector<T> v = worked("kori", 6 + 10 * 30, &params);
  const auto runs = zero_runs(v);
  ASSERT_EQ(runs.front(), (std::pair<bool, int>{false, 6}));
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    EXPECT_EQ(runs[i], (std::pair<bool, int>{i % 2 == 1, i % 2 == 1 ? 3 : 7})) << i;
  }
  for (const T& t : v) EXPECT_TRUE(t.ls == 0 || t.ls == 42) << t.ls;
}

TEST(DesignAKori, DipBelowMinimumRunsAtMinimum) {
  const Object params{{"dip_ratio", Value(0.05)}};  // 42.2 * 0.05 = 2.11
  const std::vector<T> v = worked("kori", 300, &params);
  for (const T& t : v) EXPECT_GE(t.ls, 20);
}

TEST(DesignAKori, NegativeSeedSeedsOtherSides) {
  EXPECT_NE(worked("kori", 100, nullptr, -1), worked("kori", 100));
}

// --- kari ---------------------------------------------------------------

TEST(DesignAKari, WorkedSequenceSeed1) {
  const std::vector<T> v = worked("kari", 20);
  EXPECT_EQ(left_speeds(v, 1, 7), (std::vector<int>{35, 39, 44, 45, 44, 45, 48}));
  EXPECT_EQ(right_speeds(v, 1, 7), (std::vector<int>{48, 48, 46, 45, 44, 45, 45}));
  for (int i = 8; i <= 12; ++i) {
    EXPECT_EQ(v[i - 1].ls, 0) << i;
    EXPECT_EQ(v[i - 1].rs, 0) << i;
  }
  EXPECT_EQ(v[12].ls, 40);
  EXPECT_EQ(v[12].rs, 41);
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.ld == -1; }), 4);
  EXPECT_EQ(first_tick(v, [](const T& t) { return t.rd == -1; }), 4);
  // The left direction stands still through the rest and turns back on
  // tick 13, the first burst tick after it.
  for (int i = 4; i <= 12; ++i) EXPECT_EQ(v[i - 1].ld, -1) << i;
  EXPECT_EQ(v[12].ld, 1);
}

TEST(DesignAKari, BurstAndRestLengths) {
  // Burst 0.3 s: four burst ticks, the fourth starting the rest; rest
  // 0.2 s: three zero ticks, the third starting the next burst.
  const Object params{{"burst_lo", Value(0.3)},
                      {"burst_hi", Value(0.3)},
                      {"rest_lo", Value(0.2)},
                      {"rest_hi", Value(0.2)},
                      {"noise_amp", Value(0)}};
  const std::vector<T> v = worked("kari", 7 * 30, &params);
  for (int i = 1; i <= static_cast<int>(v.size()); ++i) {
    const bool rest = (i - 1) % 7 >= 4;
    EXPECT_EQ(v[i - 1].ls, rest ? 0 : 42) << i;  // noise 0: exactly clamp(c)
    EXPECT_EQ(v[i - 1].rs, rest ? 0 : 42) << i;
  }
}

TEST(DesignAKari, ZeroRestIsOneTick) {
  const Object params{{"rest_lo", Value(0)}, {"rest_hi", Value(0)}};
  const auto runs = zero_runs(worked("kari", 2000, &params));
  for (const auto& [zero, n] : runs) {
    if (zero) {
      EXPECT_EQ(n, 1);
    }
  }
  EXPECT_GT(runs.size(), 100u);
}

TEST(DesignAKari, SidesFollowDifferentNoiseTimes) {
  // Same side seeds cannot be forced, but the sides must not be copies.
  const std::vector<T> v = worked("kari", 500);
  int differ = 0;
  for (const T& t : v) differ += t.ls != t.rs;
  EXPECT_GT(differ, 100);
}

TEST(DesignAKari, NegativeSeedSeedsOtherSides) {
  EXPECT_NE(worked("kari", 100, nullptr, -1), worked("kari", 100));
}

// --- all motions ----------------------------------------------------------

TEST(DesignA, SpeedsAreZeroOrWithinRange) {
  const Object wide{{"noise_amp", Value(15)}, {"hold_noise", Value(25)}, {"drift_amp", Value(25)}};
  for (std::string_view m : MOTIONS) {
    MotionGen g("A", std::string(m), 0.9, 30, 70, 77, &wide);
    for (const T& t : ticks(g, 2000)) {
      EXPECT_TRUE(t.ls == 0 || (t.ls >= 30 && t.ls <= 70)) << m << " " << t.ls;
      EXPECT_TRUE(t.rs == 0 || (t.rs >= 30 && t.rs <= 70)) << m << " " << t.rs;
    }
  }
}

}  // namespace
}  // namespace motion_gen
