// The effect commands on a scripted radio: what the checks hand to the
// generator, what a timed play and an endless preview write and report, and
// how each ends (all steps done, a failed write, replaced or stopped).
//
// The reference for every written command is a second generator built from
// the same arguments: generators are pure, so equal arguments give equal
// sequences.
#include "server/toy_manager.h"

#include "ble/fake/fake_ble.h"
#include "device/common.h"
#include "motion_gen/motion_gen.h"
#include "recorder.h"
#include "tests/support/case_name.h"
#include "toy_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using motion_gen::MotionGen;
using motion_gen::StepCommand;
using server::MotorCommand;
using server::Owner;
using server::ToyManager;
using wire::BigInt;
using wire::Object;
using wire::Value;
using Bytes = std::vector<std::uint8_t>;

using test::eventually;
using test::STATE_DOWN;
using test::STATE_UP;
const std::string EFFECT_END = R"({"ev": "effect_end"})";
const std::string ZERO_TICK = R"({"ev": "tick", "ls": 0, "lccw": false, "rs": 0, "rccw": false})";
const Bytes ZERO_WRITE{0x05, 0x00, 0x00};

std::string tick_line(const StepCommand& s) {
  std::ostringstream out;
  out << std::boolalpha << R"({"ev": "tick", "ls": )" << s.ls << R"(, "lccw": )" << s.lccw
      << R"(, "rs": )" << s.rs << R"(, "rccw": )" << s.rccw << "}";
  return out.str();
}

Bytes step_bytes(const StepCommand& s) {
  const auto c = device::ufotw_cmd(s.ls, s.rs, s.lccw, s.rccw);
  return Bytes(c.begin(), c.end());
}

std::vector<StepCommand> steps_of(MotionGen& g, std::size_t n) {
  std::vector<StepCommand> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(g.step());
  return out;
}

bool is_tick(const std::string& line) { return line.rfind(R"({"ev": "tick")", 0) == 0; }

std::vector<std::string> ticks_in(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (is_tick(l)) out.push_back(l);
  }
  return out;
}

// A toy manager on a scripted radio with one toy in range; events recorded.
class Effect : public ::testing::Test {
 protected:
  void SetUp() override {
    ble->add_device("AA:BB:CC:DD:EE:FF", "UFO-TW", -50);
    toy = std::make_unique<ToyManager>(events.sink(), ble->factory());
  }

  // Connects and waits for the pump's first write, the zero target, so that
  // every later write belongs to the playback.
  void connect() {
    toy->submit(toy->_connect());
    ASSERT_TRUE(events.wait_line(STATE_UP));
    ASSERT_TRUE(ble->wait_writes(1, 5.0));
    ASSERT_EQ(ble->writes()[0].data, ZERO_WRITE);
  }

  std::vector<Bytes> written() const {
    std::vector<Bytes> out;
    for (const auto& w : ble->writes()) out.push_back(w.data);
    return out;
  }

  std::size_t tick_count() const { return ticks_in(events.lines()).size(); }
  bool wait_ticks(std::size_t n, double timeout_s = 5.0) const {
    return eventually([&] { return tick_count() >= n; }, timeout_s);
  }

  void stop() { toy->submit(toy->_stop()); }

  std::shared_ptr<ble::fake::FakeBle> ble = ble::fake::FakeBle::create();
  test::EventRecorder events;
  std::unique_ptr<ToyManager> toy;
};

// ---- The checks: what reaches the generator ------------------------------

struct BuildRow {
  const char* what;
  Object msg;
  double p;
  std::int64_t min_v, max_v;  // after the generator orders (and scales) them
  BigInt seed;
};

TEST(EffectBuild, PassesTheConvertedValuesOn) {
  const BigInt huge("-123456789012345678901234567890123456789");
  const std::vector<BuildRow> rows{
      {"defaults", {}, 0.37, 10, 80, 1},
      {"p from text", {{"p", "0.5"}}, 0.5, 10, 80, 1},
      {"p true", {{"p", true}}, 1.0, 10, 80, 1},
      {"negative zero p", {{"p", -0.0}}, 0.0, 10, 80, 1},
      {"min above max is ordered", {{"min", 90}, {"max", 20}}, 0.37, 20, 90, 1},
      {"min truncates", {{"min", 10.9}}, 0.37, 10, 80, 1},
      {"min -0.5 truncates to 0", {{"min", -0.5}}, 0.37, 0, 80, 1},
      {"bounds included", {{"min", 0}, {"max", 100}}, 0.37, 0, 100, 1},
      {"min from text", {{"min", " 12 "}}, 0.37, 12, 80, 1},
      {"seed kept exact", {{"seed", Value(huge)}}, 0.37, 10, 80, huge},
      {"seed from a real", {{"seed", 7.9}}, 0.37, 10, 80, 7},
      {"seed from text", {{"seed", "-42"}}, 0.37, 10, 80, -42},
  };
  for (const BuildRow& r : rows) {
    const auto g = ToyManager::_build_gen(r.msg);
    EXPECT_EQ(g->design(), "A") << r.what;
    EXPECT_EQ(g->motion(), "sawa") << r.what;
    EXPECT_EQ(g->p(), r.p) << r.what;
    EXPECT_EQ(g->min_v(), r.min_v) << r.what;
    EXPECT_EQ(g->max_v(), r.max_v) << r.what;
    EXPECT_EQ(g->seed(), r.seed) << r.what;
  }
}

TEST(EffectBuild, EmptyAndNullParamsMeanNoParams) {
  const Object with_scale{{"max_scale", 0.5}};
  MotionGen defaults("B", "kosu", 0.37, 10, 80, 1, nullptr);
  MotionGen scaled("B", "kosu", 0.37, 10, 80, 1, &with_scale);
  const auto reference = steps_of(defaults, 200);

  for (const Value& params : {Value(Object{}), Value(nullptr)}) {
    const auto g =
        ToyManager::_build_gen({{"design", "B"}, {"motion", "kosu"}, {"params", params}});
    EXPECT_EQ(g->params().items(), defaults.params().items());
    EXPECT_EQ(steps_of(*g, 200), reference);
  }
  // Given parameters do reach the generator.
  const auto g = ToyManager::_build_gen(
      {{"design", "B"}, {"motion", "kosu"}, {"params", Value(Object{{"max_scale", 0.5}})}});
  EXPECT_EQ(g->params().items(), scaled.params().items());
  EXPECT_EQ(g->max_v(), scaled.max_v());
}

// ---- Timed playback ------------------------------------------------------

struct PlayRow {
  const char* what;
  Value seconds;
  std::size_t steps;
};

void PrintTo(const PlayRow& row, std::ostream* os) { *os << row.what; }

class PlaySteps : public Effect, public ::testing::WithParamInterface<PlayRow> {};

// A full play writes `steps` generated commands, then the burst, then
// "effect_end"; the pump then writes the zero target once more.
TEST_P(PlaySteps, WritesTheGeneratedStepsThenTheBurstThenEnds) {
  const PlayRow& row = GetParam();
  connect();
  const Object args{{"design", "C"}, {"motion", "kari"},      {"p", 0.6}, {"min", 15}, {"max", 95},
                    {"seed", 99},    {"seconds", row.seconds}};
  toy->start_effect(args);
  ASSERT_TRUE(events.wait_line(EFFECT_END, 1, 10.0));
  ASSERT_TRUE(ble->wait_writes(1 + row.steps + 3 + 1, 2.0));
  test::several_passes(*toy);

  MotionGen reference("C", "kari", 0.6, 15, 95, 99, nullptr);
  std::vector<Bytes> expected{ZERO_WRITE};
  for (const StepCommand& s : steps_of(reference, row.steps)) expected.push_back(step_bytes(s));
  for (int i = 0; i < 4; ++i) expected.push_back(ZERO_WRITE);  // burst, then the pump
  EXPECT_EQ(written(), expected);
  const auto lines = events.lines();
  EXPECT_EQ(lines.back(), EFFECT_END);
  EXPECT_EQ(events.count(EFFECT_END), 1u);
  EXPECT_TRUE(ticks_in(lines).empty()) << "no tick from a timed play";
  const server::TargetPair p = toy->pair();
  EXPECT_EQ(p.owner, Owner::Ui);
  EXPECT_EQ(p.target, server::ZERO_TARGET);
}

INSTANTIATE_TEST_SUITE_P(
    Effect, PlaySteps,
    ::testing::Values(PlayRow{"shorter than one period plays one", 0.05, 1},
                      PlayRow{"smallest positive plays one", 1e-300, 1},
                      PlayRow{"just above a whole count", 0.27, 3},
                      PlayRow{"from a text", "0.5", 5}, PlayRow{"one second", 1, 11},
                      // 1.3499999999999999 / 0.09 is 14.999999999999998
                      PlayRow{"truncated, not rounded", 1.3499999999999999, 14}),
    [](const auto& info) { return test::case_name(info.param.what); });

TEST_F(Effect, DefaultPlayIsDesignASawaFor111Steps) {
  connect();
  toy->start_effect({{"cmd", "play_effect"}});
  ASSERT_TRUE(events.wait_line(EFFECT_END, 1, 20.0));
  ASSERT_TRUE(ble->wait_writes(1 + 111 + 3, 1.0));

  MotionGen reference("A", "sawa", 0.37, 10, 80, 1, nullptr);
  std::vector<Bytes> expected{ZERO_WRITE};
  for (const StepCommand& s : steps_of(reference, 111)) expected.push_back(step_bytes(s));
  for (int i = 0; i < 3; ++i) expected.push_back(ZERO_WRITE);
  const auto w = written();
  ASSERT_GE(w.size(), expected.size());
  EXPECT_EQ(std::vector<Bytes>(w.begin(), w.begin() + expected.size()), expected);
}

TEST_F(Effect, PlayWithoutALinkStillRunsItsCourseAndEnds) {
  const auto t0 = std::chrono::steady_clock::now();
  toy->start_effect({{"seconds", 0.5}});
  ASSERT_TRUE(events.wait_line(EFFECT_END, 1, 10.0));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 5 passes and the burst's two pauses: at least 0.63 s.
  EXPECT_GE(took, 0.6);
  EXPECT_EQ(events.lines(), std::vector<std::string>{EFFECT_END});
  EXPECT_TRUE(ble->writes().empty());
}

// A length whose pass count does not fit plays until something ends it.
class HugeLength : public Effect, public ::testing::WithParamInterface<double> {};

TEST_P(HugeLength, PlaysUntilStopped) {
  connect();
  toy->start_effect({{"seconds", GetParam()}});
  ASSERT_TRUE(ble->wait_writes(1 + 6, 5.0));
  stop();
  // The play (the first generation) and the stop that ended it.
  ASSERT_TRUE(test::idle_at(*toy, 2));
  EXPECT_EQ(events.count(EFFECT_END), 0u);

  MotionGen reference("A", "sawa", 0.37, 10, 80, 1, nullptr);
  const auto w = written();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(w[1 + i], step_bytes(reference.step())) << i;
}

INSTANTIATE_TEST_SUITE_P(Effect, HugeLength, ::testing::Values(1e300, 1.7976931348623157e308),
                         [](const auto& info) {
                           return info.index == 0 ? "TenToThe300" : "LargestDouble";
                         });

// ---- Endless preview -----------------------------------------------------

struct PreviewRow {
  const char* what;
  bool linked;
};

void PrintTo(const PreviewRow& row, std::ostream* os) { *os << row.what; }

class PreviewTicks : public Effect, public ::testing::WithParamInterface<PreviewRow> {};

// Every tick carries exactly what was written, in step order, whether or not
// a toy is there to take it.
TEST_P(PreviewTicks, TicksAreTheGeneratorsSequence) {
  if (GetParam().linked) connect();
  const BigInt seed("98765432109876543210987654321");
  const Object params{{"max_scale", 0.8}, {"not_a_key", "ignored"}};
  toy->start_preview_effect({{"design", "D"},
                             {"motion", "kori"},
                             {"p", 0.7},
                             {"min", 25},
                             {"max", 95},
                             {"seed", Value(seed)},
                             {"params", Value(params)},
                             {"seconds", -1}});  // not read by a preview
  constexpr std::size_t n = 25;
  ASSERT_TRUE(wait_ticks(n));
  stop();
  ASSERT_TRUE(eventually([&] { return toy->pair().owner == Owner::Ui; }));

  MotionGen reference("D", "kori", 0.7, 25, 95, seed, &params);
  const auto ticks = ticks_in(events.lines());
  const auto steps = steps_of(reference, ticks.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], tick_line(steps[i])) << i;
  EXPECT_EQ(events.count(EFFECT_END), 0u);

  if (GetParam().linked) {
    // Each tick's write; a stop may have cut one more write short.
    const auto w = written();
    ASSERT_GE(w.size(), 1 + ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(w[1 + i], step_bytes(steps[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Effect, PreviewTicks,
                         ::testing::Values(PreviewRow{"without a toy", false},
                                           PreviewRow{"with a toy", true}),
                         [](const auto& info) {
                           return info.param.linked ? "linked" : "unlinked";
                         });

TEST_F(Effect, FailedWriteEndsThePreviewWithAZeroTickAndEffectEnd) {
  connect();
  toy->start_preview_effect({{"design", "A"}, {"motion", "kori"}, {"seed", 5}});
  ASSERT_TRUE(wait_ticks(4));
  ble->fail_next_write("radio gone");
  ASSERT_TRUE(events.wait_line(EFFECT_END));
  test::several_passes(*toy);

  const auto lines = events.lines();
  const auto ticks = ticks_in(lines);
  ASSERT_GE(ticks.size(), 5u);
  const std::size_t played = ticks.size() - 1;  // the last is the zero tick

  // The end of the record, in order: the last played tick, the failed
  // write's report, the zero tick, "effect_end". The failed step has no tick.
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail[0], ticks[played - 1]);
  EXPECT_EQ(tail[1], R"({"ev": "error", "msg": "write failed: radio gone"})");
  EXPECT_EQ(tail[2], STATE_DOWN);
  EXPECT_EQ(tail[3], ZERO_TICK);
  EXPECT_EQ(tail[4], EFFECT_END);

  // The writes: the pump's zero, one per played tick, the failed one; the
  // burst found no link and wrote nothing.
  MotionGen reference("A", "kori", 0.37, 10, 80, 5, nullptr);
  const auto steps = steps_of(reference, played + 1);
  const auto w = ble->writes();
  ASSERT_EQ(w.size(), 1 + played + 1);
  for (std::size_t i = 0; i < played; ++i) {
    EXPECT_EQ(ticks[i], tick_line(steps[i])) << i;
    EXPECT_EQ(w[1 + i].data, step_bytes(steps[i])) << i;
    EXPECT_FALSE(w[1 + i].failed) << i;
  }
  EXPECT_EQ(w.back().data, step_bytes(steps[played]));
  EXPECT_TRUE(w.back().failed);

  const server::TargetPair p = toy->pair();
  EXPECT_EQ(p.owner, Owner::Ui);
  EXPECT_EQ(p.target, server::ZERO_TARGET);
}

TEST_F(Effect, FailedWriteEndsATimedPlayEarlyWithEffectEnd) {
  connect();
  toy->start_effect({{"seconds", 5}});
  ASSERT_TRUE(ble->wait_writes(4, 5.0));
  ble->fail_next_write("radio gone");
  ASSERT_TRUE(events.wait_line(EFFECT_END, 1, 3.0)) << "ended early, not after 55 steps";
  const auto lines = events.lines();
  ASSERT_GE(lines.size(), 3u);
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{R"({"ev": "error", "msg": "write failed: radio gone"})",
                                            STATE_DOWN, EFFECT_END}));
  EXPECT_TRUE(ble->writes().back().failed);
}

// Where a replacement cut the first sequence short: the split of `ticks`
// into a prefix of `a` followed by a prefix of `b` (at least `min_first`
// from `a`), or npos when there is none.
std::size_t split_ticks(const std::vector<std::string>& ticks, const std::vector<StepCommand>& a,
                        const std::vector<StepCommand>& b, std::size_t min_first) {
  std::size_t k = 0;
  while (k < ticks.size() && ticks[k] == tick_line(a[k])) ++k;
  for (std::size_t split = k + 1; split-- > min_first;) {
    bool rest = true;
    for (std::size_t i = split; i < ticks.size() && rest; ++i)
      rest = ticks[i] == tick_line(b[i - split]);
    if (rest) return split;
  }
  return std::string::npos;
}

// A replaced preview sends no zero tick and no "effect_end"; its burst comes
// between the two, and the new one starts at its generator's first step.
TEST_F(Effect, ReplacedPreviewEndsSilently) {
  connect();
  toy->start_preview_effect({{"design", "B"}, {"motion", "sawa"}, {"seed", 1}});
  ASSERT_TRUE(wait_ticks(6));
  toy->start_preview_effect({{"design", "C"}, {"motion", "kosu"}, {"seed", 2}, {"p", 0.9}});
  const std::size_t old_ticks = tick_count();
  ASSERT_TRUE(wait_ticks(old_ticks + 8));
  stop();
  // Both previews and the stop.
  ASSERT_TRUE(test::idle_at(*toy, 3));

  EXPECT_EQ(events.count(ZERO_TICK), 0u);
  EXPECT_EQ(events.count(EFFECT_END), 0u);

  MotionGen first("B", "sawa", 0.37, 10, 80, 1, nullptr);
  MotionGen second("C", "kosu", 0.9, 10, 80, 2, nullptr);
  const auto ticks = ticks_in(events.lines());
  const auto a = steps_of(first, ticks.size() + 1);
  const auto b = steps_of(second, ticks.size());
  const std::size_t k = split_ticks(ticks, a, b, 6);
  ASSERT_NE(k, std::string::npos) << "the ticks are not the first sequence, then the second";
  const std::size_t n_b = ticks.size() - k;

  // Writes: the pump's zero, the first preview's (one more when the
  // replacement cut a write short), three zeros, then the second's.
  const auto w = written();
  bool matched = false;
  for (const bool cut_short : {false, true}) {
    std::vector<Bytes> expected{ZERO_WRITE};
    for (std::size_t i = 0; i < k + (cut_short ? 1 : 0); ++i) expected.push_back(step_bytes(a[i]));
    for (int i = 0; i < 3; ++i) expected.push_back(ZERO_WRITE);
    for (std::size_t i = 0; i < n_b; ++i) expected.push_back(step_bytes(b[i]));
    matched = matched || (w.size() >= expected.size() &&
                          std::equal(expected.begin(), expected.end(), w.begin()));
  }
  EXPECT_TRUE(matched) << "writes: the first preview's, the burst, the second's";
}

// What ends a timed play before its last step: none of them is the play's
// own end, so it sends no "effect_end".
class PlayEndedEarly : public Effect, public ::testing::WithParamInterface<int> {};

TEST_P(PlayEndedEarly, SendsNoEffectEnd) {
  // Eleven passes, then the burst's two pauses, unless something ends it.
  toy->start_effect({{"seconds", 1.0}});
  ASSERT_TRUE(eventually([&] { return toy->pair().owner == Owner::Seq; }));
  test::loop_periods(*toy, 3);  // a few passes in
  switch (GetParam()) {
    case 0: stop(); break;
    case 1: toy->start_effect({{"seconds", 100}}); break;
    case 2: toy->start_preview_effect({}); break;
    case 3: toy->start_preview({"mid"}, {"constant"}, {100}, {nullptr}); break;
  }
  // Past the first play's own length and burst.
  test::loop_periods(*toy, 13);
  stop();
  // The play, what ended it and the last stop.
  ASSERT_TRUE(test::idle_at(*toy, 3));
  EXPECT_EQ(events.count(EFFECT_END), 0u);
  EXPECT_EQ(events.count(ZERO_TICK), 0u);
}

std::string ender_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"stop", "play", "preview_effect", "preview"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Effect, PlayEndedEarly, ::testing::Values(0, 1, 2, 3), ender_name);

// A rejected command neither replaces nor disturbs the running preview.
TEST_F(Effect, RejectedCommandLeavesThePreviewRunning) {
  connect();
  toy->start_preview_effect({{"motion", "kari"}, {"seed", 3}});
  ASSERT_TRUE(wait_ticks(3));
  toy->start_preview_effect({{"p", 2}});
  toy->start_effect({{"seconds", 0}});
  toy->start_effect({{"design", "a"}});
  const std::size_t at_rejection = tick_count();
  ASSERT_TRUE(wait_ticks(at_rejection + 6));
  stop();
  ASSERT_TRUE(eventually([&] { return toy->pair().owner == Owner::Ui; }));

  const auto lines = events.lines();
  EXPECT_EQ(
      events.count(
          R"({"ev": "error", "msg": "preview_effect invalid: p must be a finite number from 0 to 1"})"),
      1u);
  EXPECT_EQ(
      events.count(
          R"({"ev": "error", "msg": "play_effect invalid: seconds must be a positive finite number"})"),
      1u);
  EXPECT_EQ(events.count(R"({"ev": "error", "msg": "play_effect invalid: "})"), 1u);

  MotionGen reference("A", "kari", 0.37, 10, 80, 3, nullptr);
  const auto ticks = ticks_in(lines);
  const auto steps = steps_of(reference, ticks.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], tick_line(steps[i])) << i;
  // No burst in between: the writes run on unbroken up to the stop.
  const auto w = written();
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(w.at(1 + i), step_bytes(steps[i])) << i;
}

}  // namespace
