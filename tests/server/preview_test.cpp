// The "preview" command on a scripted radio: what each pattern writes for a
// given intensity, level and length, how a failed write ends it, and which
// values of `seconds` it rejects with which message.
#include "server/toy_manager.h"

#include "playback_rig.h"
#include "tests/support/case_name.h"
#include "wire/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using server::Owner;
using test::concat;
using test::times_n;
using wire::Array;
using wire::Object;
using wire::Value;

// Used both as a level, where conversion fails and the base falls back to 40 even under "max", and
// as seconds, where they are rejected as not positive.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_VALUE = std::numeric_limits<double>::infinity();

// The burst after the playback, then the pump's one zero once the ending
// gave it the device back.
const std::vector<int> ENDING = times_n(4, 0);

// n cycles of "intermittent" at speed s.
std::vector<int> cycles(std::size_t n, int s) {
  // Each cycle is an on write followed by an off write, so cycles(2, 70) gives {70, 0, 70, 0}.
  std::vector<int> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(s);
    out.push_back(0);
  }
  return out;
}

// One preview to run, plus the exact speeds it must write before ENDING. Intensity, pattern,
// seconds and level reach preview() unchanged, so any wire value, valid or not, can be tried.
struct PlayCase {
  const char* label;
  Value intensity;
  Value pattern;
  Value seconds;
  Value level;
  std::vector<int> playback;  // the speeds written before the ending
};

// gtest finds this by argument-dependent lookup and prints only the label when a case fails.
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.label; }

std::string case_name(const ::testing::TestParamInfo<PlayCase>& info) {
  return test::case_name(info.param.label);
}

class PreviewPlays : public test::PlaybackRig, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PreviewPlays, WritesExactlyThisThenTheEnding) {
  const PlayCase& c = GetParam();
  connect();
  preview(c.intensity, c.pattern, c.seconds, c.level);
  settle();

  // The whole record after connect() must match: nothing before the playback, then the listed
  // speeds, then the burst and the pump's zero.
  EXPECT_EQ(speeds(), concat({c.playback, ENDING}));
  // Each write waits for the pause after the one before it.
  const bool on_off = c.pattern.is_text() && c.pattern.as_text() == "intermittent";
  // These are floors, not exact periods. The loop checks only gaps between consecutive playback
  // writes, so the ending's burst is never held to them. The `i < t.size()` bound stops a short
  // record from being read past its end once the EXPECT_EQ above has already failed.
  const double pause = on_off ? 0.19 : 0.08;
  const auto t = times();
  for (std::size_t i = 1; i < c.playback.size() && i < t.size(); ++i) {
    EXPECT_GE(t[i] - t[i - 1], pause) << "before write " << i;
  }
  // After the ending, the pair is back with the UI with a zero target, as it was before the
  // preview.
  EXPECT_EQ(toy->pair().owner, Owner::Ui);
  EXPECT_EQ(toy->pair().target, server::ZERO_TARGET);
  EXPECT_TRUE(new_events().empty()) << "a preview sends no event of its own";
}

// One pass of "constant" (0.05 s) shows the base speed.
PlayCase base(const char* label, Value intensity, Value level, int speed) {
  // 0.05 s is under one pass, yet the Length cases show at least one pass is always played, so
  // exactly one write holds the base speed.
  return {label, std::move(intensity), "constant", 0.05, std::move(level), {speed}};
}

// A level that converts is truncated, held within 0..100 and wins over intensity. A level that
// fails gives 40 whatever the intensity, as with "max" here. With no level, only the four exact
// lowercase names map (20, 40, 70, 100), and any other intensity gives 40.
INSTANTIATE_TEST_SUITE_P(
    BaseSpeed, PreviewPlays,
    ::testing::Values(
        base("level 75 over intensity weak", "weak", 75, 75),
        base("level 150 held at 100", "mid", 150, 100), base("level -5 held at 0", "mid", -5, 0),
        base("level 42.9 truncated", "mid", 42.9, 42), base("level text 55", "mid", "55", 55),
        base("level true", "mid", true, 1), base("level false", "mid", false, 0),
        base("level huge integer", "mid", Value(wire::BigInt(1) << 200), 100),
        base("level text 55.5 fails", "max", "55.5", 40),
        base("level empty array fails", "max", Value(Array{}), 40),
        base("level empty object fails", "max", Object{}, 40),
        base("level NaN fails", "max", NAN_VALUE, 40),
        base("level Infinity fails", "max", INF_VALUE, 40),
        base("level null lets intensity decide", "strong", Value(), 70),
        base("intensity weak", "weak", Value(), 20), base("intensity mid", "mid", Value(), 40),
        base("intensity strong", "strong", Value(), 70), base("intensity max", "max", Value(), 100),
        base("intensity in other capitals", "Strong", Value(), 40),
        base("intensity empty text", "", Value(), 40), base("intensity number 70", 70, Value(), 40),
        base("intensity null", Value(), Value(), 40),
        base("intensity empty array", Value(Array{}), Value(), 40)),
    case_name);

// The constant counts fit one pass per 0.09 s, rounded down, with at least one. For example, 3 s /
// 0.09 = 33.3 gives 33, "2.5" gives 27, and true counts as 1 s and gives 11.
INSTANTIATE_TEST_SUITE_P(
    Length, PreviewPlays,
    ::testing::Values(
        PlayCase{"no other key: constant at 40 for 3 s", "mid", "constant", 3, Value(),
                 times_n(33, 40)},
        PlayCase{"seconds text 2.5", "mid", "constant", "2.5", Value(), times_n(27, 40)},
        PlayCase{"seconds true is 1 s", "mid", "constant", true, Value(), times_n(11, 40)},
        PlayCase{"seconds 0.5", "mid", "constant", 0.5, Value(), times_n(5, 40)},
        PlayCase{"seconds 0.05, one pass", "mid", "constant", 0.05, Value(), {40}},
        PlayCase{"intermittent 0.05 s, one cycle", "mid", "intermittent", 0.05, Value(),
                 cycles(1, 40)},
        PlayCase{"intermittent 1.2 s, 2 cycles", "strong", "intermittent", 1.2, Value(),
                 cycles(2, 70)},
        PlayCase{"intermittent 2.4 s, 5 cycles", "mid", "intermittent", 2.4, Value(),
                 cycles(5, 40)},
        PlayCase{"intermittent 3 s, 7 cycles", "mid", "intermittent", 3, Value(), cycles(7, 40)}),
    case_name);

// Three passes (0.27 s) of "constant", unlike "intermittent" (one cycle)
// and "wave" (jitter).
INSTANTIATE_TEST_SUITE_P(
    PatternName, PreviewPlays,
    ::testing::Values(PlayCase{"Constant", "mid", "Constant", 0.27, Value(), times_n(3, 40)},
                      PlayCase{"Intermittent", "mid", "Intermittent", 0.27, Value(),
                               times_n(3, 40)},
                      PlayCase{"random", "mid", "random", 0.27, Value(), times_n(3, 40)},
                      PlayCase{"null", "mid", Value(), 0.27, Value(), times_n(3, 40)},
                      PlayCase{"number 5", "mid", 5, 0.27, Value(), times_n(3, 40)}),
    case_name);

// ---- wave ----------------------------------------------------------------

struct WaveCase {
  const char* label;
  Value intensity;
  Value level;
  int lo, hi;  // the speeds it may write
};

void PrintTo(const WaveCase& c, std::ostream* os) {
  *os << c.label << ": speeds " << c.lo << ".." << c.hi;
}

class PreviewWave : public test::PlaybackRig, public ::testing::WithParamInterface<WaveCase> {};

TEST_P(PreviewWave, StaysWithinTheJitterAroundTheBase) {
  const WaveCase& c = GetParam();
  // 1.8 s / 0.09 s per pass gives 20 passes, the same count rule as "constant".
  constexpr std::size_t PASSES = 20;  // 1.8 s
  connect();
  preview(c.intensity, "wave", 1.8, c.level);
  settle();

  const auto s = speeds();
  ASSERT_EQ(s.size(), PASSES + ENDING.size());
  // Only the playback part is checked against the bounds; the last four writes must be exactly
  // ENDING.
  const std::vector<int> played(s.begin(), s.begin() + PASSES);
  // -1 would be a write that gave the rotors different speeds or directions.
  EXPECT_GE(*std::min_element(played.begin(), played.end()), c.lo);
  EXPECT_LE(*std::max_element(played.begin(), played.end()), c.hi);
  // A wave that wrote one speed throughout would still pass the bounds, so at least two distinct
  // values are required.
  EXPECT_GT(std::set<int>(played.begin(), played.end()).size(), 1u) << "no jitter";
  EXPECT_EQ(std::vector<int>(s.begin() + PASSES, s.end()), ENDING);
}

// Each pair of bounds is base − 20 to base + 19, held within 0..100. Weak's 20 gives 0..39, level
// 100 gives 80..100, and level 0 gives 0..19.
INSTANTIATE_TEST_SUITE_P(Bounds, PreviewWave,
                         ::testing::Values(WaveCase{"intensity weak", "weak", Value(), 0, 39},
                                           WaveCase{"level 100", "mid", 100, 80, 100},
                                           WaveCase{"level 0", "mid", 0, 0, 19}),
                         [](const auto& info) { return test::case_name(info.param.label); });

// ---- a failed write ------------------------------------------------------

struct FailCase {
  const char* label;
  const char* pattern;
  int level;
  std::vector<int> written;  // the last of them fails
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class PreviewFailedWrite : public test::PlaybackRig,
                           public ::testing::WithParamInterface<FailCase> {};

TEST_P(PreviewFailedWrite, EndsThePlaybackAndReportsOnce) {
  const FailCase& c = GetParam();
  connect();
  preview("mid", c.pattern, 30, c.level);
  // Waits for all but the last listed write, then arms the failure so it lands on the last one.
  // The fake still records the failed write, which is why it appears in `written`.
  ASSERT_TRUE(wait_writes(c.written.size() - 1));
  ble->fail_next_write("radio gone");
  // Ended long before its 30 s: the playback left its loop.
  ASSERT_TRUE(test::eventually([&] { return idle(); }, 3.0));
  test::several_passes(*toy);

  EXPECT_EQ(speeds(), c.written) << "the burst writes nothing once the link is down";
  // One error line carrying the fake's message, then the link-down line, and nothing more.
  EXPECT_EQ(new_events(),
            (std::vector<std::string>{R"({"ev": "error", "msg": "write failed: radio gone"})",
                                      test::STATE_DOWN}));
  EXPECT_EQ(toy->pair().owner, Owner::Ui) << "still current: the ending reset the pair";
  EXPECT_EQ(toy->pair().target, server::ZERO_TARGET);
}

// The intermittent cases fail an off write and then an on write, so either half of a cycle ends
// the loop.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PreviewFailedWrite,
    ::testing::Values(FailCase{"constant, second write", "constant", 50, {50, 50}},
                      FailCase{"intermittent, first off", "intermittent", 60, {60, 0}},
                      FailCase{"intermittent, second on", "intermittent", 60, {60, 0, 60}}),
    [](const auto& info) { return test::case_name(info.param.label); });

// ---- rejected commands -----------------------------------------------------

// The text that the conversion of `seconds` gives.
std::string conversion_text(const Value& v) {
  // Returns the converter's own message, so the expected text follows it instead of restating it.
  // If the value converts, the test fails and an empty text is returned.
  try {
    wire::to_real(v);
  } catch (const wire::ConversionError& e) {
    return e.what();
  }
  ADD_FAILURE() << "converts";
  return "";
}

class PreviewRejects : public test::PlaybackRig {};

TEST_F(PreviewRejects, SecondsThatAreNotAPositiveFiniteNumber) {
  const std::string NOT_POSITIVE = "preview invalid: seconds must be a positive finite number";
  const struct {
    Value seconds;
    std::string msg;
  } cases[] = {
      {false, NOT_POSITIVE},
      {0, NOT_POSITIVE},
      {-1, NOT_POSITIVE},
      {0.0, NOT_POSITIVE},
      {-0.0, NOT_POSITIVE},
      {"nan", NOT_POSITIVE},
      {"inf", NOT_POSITIVE},
      {"-Infinity", NOT_POSITIVE},
      {INF_VALUE, NOT_POSITIVE},
      {NAN_VALUE, NOT_POSITIVE},
      {"1e400", NOT_POSITIVE},  // a text too large converts to an infinity
      {Value(), "preview invalid: " + conversion_text(Value())},
      {Value(Array{}), "preview invalid: " + conversion_text(Value(Array{}))},
      {Object{}, "preview invalid: " + conversion_text(Object{})},
      {"abc", "preview invalid: " + conversion_text("abc")},
  };
  connect();
  for (const auto& c : cases) {
    const std::size_t before = events.size();
    preview("mid", "constant", c.seconds);
    const auto lines = events.lines();
    // There is no wait before reading, so the error line must already be there when start_preview
    // returns. Rejection therefore happens inside the call itself, with one line per command.
    ASSERT_EQ(lines.size(), before + 1) << c.msg;
    EXPECT_EQ(lines.back(), R"({"ev": "error", "msg": ")" + c.msg + R"("})");
  }
  // The passes give any wrongly handed-over playback time to reach the radio before the checks
  // that nothing was written and that the generation never moved.
  test::several_passes(*toy);
  EXPECT_TRUE(speeds().empty());
  EXPECT_EQ(generation(), 0u) << "nothing was handed over";
}

TEST_F(PreviewRejects, AnIntegerTooLargeForARealIsLeftToTheCommandLoop) {
  connect();
  // 2^1100 is beyond a double's range (about 2^1024), so the conversion throws OverflowError out
  // of start_preview instead of becoming an error event.
  EXPECT_THROW(preview("mid", "constant", Value(wire::BigInt(1) << 1100)), wire::OverflowError);
  EXPECT_TRUE(new_events().empty());
  test::several_passes(*toy);
  EXPECT_EQ(generation(), 0u);
}

TEST_F(PreviewRejects, ARejectedPreviewLeavesThePlayingOneAlone) {
  connect();
  preview("mid", "constant", 30, 50);
  // Playback at 50 is under way before the rejected command, with seconds 0, arrives.
  ASSERT_TRUE(wait_writes(2));
  preview("mid", "constant", 0, 90);
  const std::size_t n = speeds().size();
  // Three more writes after the rejection, all still 50, show the first preview kept playing with
  // its generation and its Seq ownership.
  ASSERT_TRUE(wait_writes(n + 3));
  const auto s = speeds();
  EXPECT_EQ(s, times_n(s.size(), 50));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(toy->pair().owner, Owner::Seq);
}

// A length too large for any count plays until something replaces it.
TEST_F(PreviewRejects, AHugeLengthPlaysUntilStopped) {
  connect();
  // Level 30 keeps every wave write within 10..49 under the bounds rule above, so no playback
  // write is a zero that could blur the seven-zero ending.
  preview("mid", "wave", 1e308, 30);
  ASSERT_TRUE(wait_writes(4));
  stop();
  settle();
  const auto s = speeds();
  const auto first_zero_of_the_end = s.end() - 7;  // two bursts and the pump's zero
  EXPECT_EQ(std::vector<int>(first_zero_of_the_end, s.end()), times_n(7, 0));
  // At least the four writes waited for come before the seven zeros.
  EXPECT_GE(first_zero_of_the_end - s.begin(), 4);
}

}  // namespace
