// Playback sequencing on a scripted radio: the last command wins, every
// playback that started ends with its stop burst, and only a sequence that is
// still current puts back owner "ui" and the zero target. Previews are the
// sequences played here; the written speeds tell them apart.
#include "server/serve.h"
#include "server/toy_manager.h"

#include "playback_rig.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using server::MotorCommand;
using server::Owner;
using server::TargetPair;
using test::concat;
using test::times_n;

constexpr double LONG_S = 30;  // a preview that only a newer command ends
// A pause of 0.09 s, less what a coarse clock may lose.
constexpr double PAUSE_S = 0.08;

class Sequencing : public test::PlaybackRig {
 protected:
  // A constant preview at `speed`.
  void play(int speed, double seconds) { preview("mid", "constant", seconds, speed); }

  void expect_at_rest() {
    const TargetPair p = toy->pair();
    EXPECT_EQ(p.owner, Owner::Ui);
    EXPECT_EQ(p.target, server::ZERO_TARGET);
  }

  // Index of the first write at or after `from` with speed s.
  static std::size_t find(const std::vector<int>& v, int s, std::size_t from = 0) {
    return static_cast<std::size_t>(std::find(v.begin() + static_cast<long>(from), v.end(), s) -
                                    v.begin());
  }
};

TEST_F(Sequencing, StopWithNothingRunningSendsOnlyItsBurst) {
  connect();
  stop();
  settle();

  EXPECT_EQ(speeds(), times_n(3, 0)) << "the pump had written the zero target already";
  const auto t = times();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_GE(t[1] - t[0], PAUSE_S);
  EXPECT_GE(t[2] - t[1], PAUSE_S);
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE(test::on_loop(*toy, [&] { return static_cast<bool>(test::Probe::seq_task(*toy)); }));
  expect_at_rest();
  EXPECT_TRUE(new_events().empty());
}

TEST_F(Sequencing, StopDuringAPreviewGivesItsEndingAndTheStopBurst) {
  connect();
  play(50, LONG_S);
  ASSERT_TRUE(wait_writes(3));
  stop();
  settle();

  const auto s = speeds();
  const std::size_t first_zero = find(s, 0);
  ASSERT_GE(first_zero, 3u);
  EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + static_cast<long>(first_zero)),
            times_n(first_zero, 50));
  // Three from the preview's ending, three from the stop, and the pump's one
  // zero once the stop gave it the device back.
  EXPECT_EQ(std::vector<int>(s.begin() + static_cast<long>(first_zero), s.end()), times_n(7, 0));
  const auto t = times();
  EXPECT_GE(t.back() - t[first_zero], 4 * PAUSE_S) << "two bursts, one after the other";

  EXPECT_EQ(generation(), 2u);
  expect_at_rest();
  EXPECT_TRUE(new_events().empty()) << "a preview has no end events";
}

TEST_F(Sequencing, SequenceEndingByItselfResetsThenThePumpWritesZeroOnce) {
  connect();
  play(30, 0.18);  // two passes
  settle();
  EXPECT_EQ(speeds(), concat({times_n(2, 30), times_n(3, 0), {0}}));
  expect_at_rest();
  EXPECT_EQ(generation(), 1u);

  // Nothing left to cancel: only the stop's own burst.
  stop();
  settle();
  EXPECT_EQ(speeds(), concat({times_n(2, 30), times_n(3, 0), {0}, times_n(3, 0)}));
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(new_events().empty());
}

TEST_F(Sequencing, NewPreviewDuringTheFinalBurstCutsItAndResetsNothing) {
  connect();
  play(30, 0.18);
  ASSERT_TRUE(wait_writes(3));  // two passes, then the burst's first zero
  play(60, 0.09);
  settle();

  const auto s = speeds();
  const std::size_t sixty = find(s, 60);
  ASSERT_LT(sixty, s.size());
  const auto between = std::vector<int>(s.begin() + 2, s.begin() + static_cast<long>(sixty));
  EXPECT_GE(between.size(), 1u);
  EXPECT_LT(between.size(), 3u) << "the old burst was cut, and no pump zero came between";
  EXPECT_EQ(between, times_n(between.size(), 0));
  EXPECT_EQ(std::vector<int>(s.begin() + static_cast<long>(sixty), s.end()),
            concat({{60}, times_n(3, 0), {0}}));
  EXPECT_EQ(generation(), 2u);
  expect_at_rest();
}

TEST_F(Sequencing, TwoPreviewsHandedOverTogetherWhileIdleOnlyTheSecondPlays) {
  connect();
  // Both replacements queue in the same turn of the loop, before the first
  // preview's task can run its first step.
  test::on_loop(*toy, [&] {
    play(11, 1.0);
    play(22, 0.18);
  });
  settle();
  EXPECT_EQ(speeds(), concat({times_n(2, 22), times_n(3, 0), {0}}))
      << "the first preview wrote nothing, not even its burst";
  EXPECT_EQ(generation(), 2u);
}

TEST_F(Sequencing, TwoPreviewsHandedOverTogetherWhilePlayingTheFirstStartsThenGivesWay) {
  connect();
  play(10, LONG_S);
  ASSERT_TRUE(wait_writes(2));
  test::on_loop(*toy, [&] {
    play(20, LONG_S);
    play(30, 0.18);
  });
  settle();

  const auto s = speeds();
  const std::size_t twenty = find(s, 20);
  ASSERT_LT(twenty, s.size());
  EXPECT_EQ(std::vector<int>(s.begin() + static_cast<long>(twenty) - 3,
                             s.begin() + static_cast<long>(twenty)),
            times_n(3, 0))
      << "the running preview's burst first";
  // The first new preview starts once the running one has ended; the second
  // replacement then cancels it at its first write, and its burst follows.
  EXPECT_EQ(std::vector<int>(s.begin() + static_cast<long>(twenty), s.end()),
            concat({{20}, times_n(3, 0), times_n(2, 30), times_n(3, 0), {0}}));
  EXPECT_EQ(generation(), 3u);
  EXPECT_TRUE(new_events().empty()) << "a write given up by cancellation is no failure";
}

TEST_F(Sequencing, SetDuringASequenceIsWrittenAlongsideThenTheEndPutsZeroBack) {
  connect();
  play(50, 0.9);  // ten passes
  ASSERT_TRUE(wait_writes(2));
  toy->set_target(70, 70);
  EXPECT_EQ(toy->pair().owner, Owner::Ui);
  settle();

  const auto s = speeds();
  EXPECT_EQ(std::count(s.begin(), s.end(), 70), 1) << "the pump writes the new target once";
  EXPECT_EQ(std::count(s.begin(), s.end(), 50), 10) << "the sequence plays on";
  const std::size_t seventy = find(s, 70);
  EXPECT_LT(find(s, 50, seventy), s.size());
  // After the last pass: the burst, then the pump's write of the zero target
  // that the ending put back.
  const auto last50 = std::find(s.rbegin(), s.rend(), 50).base();
  EXPECT_EQ(std::vector<int>(last50, s.end()), times_n(4, 0));
  expect_at_rest();
}

TEST_F(Sequencing, AReplacedSequenceLeavesThePairToItsSuccessor) {
  connect();
  play(50, LONG_S);
  ASSERT_TRUE(wait_writes(2));
  toy->set_target(70, 70);
  ASSERT_TRUE(test::eventually([&] {
    const auto s = speeds();
    return std::count(s.begin(), s.end(), 70) == 1;
  }));
  play(60, LONG_S);
  ASSERT_TRUE(test::eventually([&] {
    const auto s = speeds();
    return std::count(s.begin(), s.end(), 60) >= 2;
  }));
  // The replaced preview was no longer current at its ending: it put back
  // neither owner "ui" nor the zero target.
  const TargetPair p = toy->pair();
  EXPECT_EQ(p.owner, Owner::Seq);
  EXPECT_EQ(p.target, (MotorCommand{70, 70, false, false}));
  stop();
  settle();
  expect_at_rest();
}

TEST_F(Sequencing, FailedWriteInsideTheBurstReportsOnceAndKeepsThePauses) {
  connect();
  play(40, 0.18);
  ASSERT_TRUE(wait_writes(2));
  ble->fail_next_write("radio gone");  // the burst's first zero
  ASSERT_TRUE(test::eventually([&] { return toy->pair().owner == Owner::Ui; }));
  const double reset_at = ble->now();
  settle();

  EXPECT_EQ(speeds(), concat({times_n(2, 40), {0}})) << "nothing more once the link is down";
  EXPECT_EQ(new_events(),
            (std::vector<std::string>{R"({"ev": "error", "msg": "write failed: radio gone"})",
                                      test::STATE_DOWN}));
  EXPECT_GE(reset_at - times().back(), 2 * PAUSE_S) << "the rest of the burst kept its pauses";
  expect_at_rest();
}

TEST_F(Sequencing, StopTwiceRaisesTheCounterByTwoAndSendsTwoBurstsInTurn) {
  connect();
  stop();
  stop();
  settle();
  EXPECT_EQ(speeds(), times_n(6, 0));
  const auto t = times();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_GE(t[5] - t[0], 4 * PAUSE_S) << "the second stop waited for the first burst";
  EXPECT_EQ(generation(), 2u);
}

TEST_F(Sequencing, ShutdownDuringPlaybackSendsThreeBurstsBeforeTheLinkCloses) {
  connect();
  std::vector<std::string> lines{R"({"cmd": "preview", "seconds": 30, "level": 40})",
                                 R"({"cmd": "shutdown"})"};
  std::size_t next = 0;
  const server::LineSource source = [&]() -> std::optional<std::string> {
    if (next == lines.size()) return std::nullopt;
    if (next == 1 && !wait_writes(2)) return std::nullopt;  // shut down while playing
    return lines[next++];
  };
  server::_serve(*toy, source, events.sink());
  EXPECT_EQ(next, 2u);
  toy->submit(toy->_disconnect());  // what the process does after the command loop
  ASSERT_TRUE(ble->wait_calls("disconnect", 1, 8.0));
  // The stop that the closed link's callback submits has run.
  ASSERT_TRUE(test::idle_at(*toy, 4));

  // The calls from the last playback write to the disconnect.
  const auto calls = ble->calls();
  const auto writes = ble->writes();
  ASSERT_GE(writes.size(), 1u + 2 + 9);
  std::size_t w = 0;  // index into writes, in step with the "write" calls
  std::size_t zeros_before_close = 0;
  bool closed = false;
  bool playback_over = false;
  for (const auto& c : calls) {
    if (c.op == "disconnect") {
      closed = true;
      continue;
    }
    if (c.op != "write") continue;
    const bool zero = writes[w].data == std::vector<std::uint8_t>{0x05, 0x00, 0x00};
    EXPECT_FALSE(closed) << "no write after the link was closed";
    if (w > 0 && !zero) {
      EXPECT_FALSE(playback_over) << "no playback write after the first burst began";
    }
    if (w > 0 && zero) {
      playback_over = true;
      ++zeros_before_close;
    }
    ++w;
  }
  EXPECT_TRUE(closed);
  // The preview's ending, the stop that "shutdown" submits and the stop
  // inside the disconnect: the pump's zero after the first stop is no longer
  // taken by the link that is being closed.
  EXPECT_EQ(zeros_before_close, 9u);
  // The preview, the two stops, and the stop that the closed link's
  // disconnect callback submits.
  EXPECT_EQ(generation(), 4u);
}

// A replacement whose factory throws: the counter stays raised, no task is
// started and the lock is free again for the next command.
TEST_F(Sequencing, AFactoryThatThrowsLeavesTheLockFree) {
  connect();
  toy->_submit_sequence(
      [](std::uint64_t) -> runtime::awaitable<void> { throw std::runtime_error("no body"); });
  stop();
  settle();
  EXPECT_EQ(speeds(), times_n(3, 0));
  EXPECT_EQ(generation(), 2u);
  expect_at_rest();
}

// ---- A backlog of requests -----------------------------------------------

// The running sequence of a backlog: it plays nothing and, once a newer
// command ends it, holds its ending until the test opens the gate, so that
// the requests handed over meanwhile queue behind the replacement that waits
// for it. Loop only.
struct Gate {
  bool started = false;
  runtime::Completion open;  // set once the ending waits
};

runtime::awaitable<void> held_ending(std::shared_ptr<Gate> gate) {
  gate->started = true;
  try {
    co_await runtime::sleep(1e6);
  } catch (const runtime::Cancelled&) {
  }
  std::function<void(runtime::Completion)> hold = [gate](runtime::Completion open) {
    gate->open = std::move(open);
  };
  co_await runtime::wait_for(std::move(hold));
}

// What is handed over after the flood, in order: "stop" (the command's
// stop), "disconnect", or "play N" (a preview at speed N for two passes).
struct BacklogRow {
  const char* name;
  std::vector<std::string> tail;
  std::vector<int> started;  // the speeds whose factories were called, in order
  long held;                 // the flood's and tail's factories still alive while the head waits
  std::vector<int> speeds;   // what was written once the gate opened
  std::uint64_t generation;
};

void PrintTo(const BacklogRow& row, std::ostream* os) { *os << row.name; }

constexpr int FLOOD = 80;  // replacements at speeds 1..80, the first one at the head

class Backlog : public Sequencing, public ::testing::WithParamInterface<BacklogRow> {
 protected:
  // A preview at `speed` whose factory notes its call; every copy holds the
  // token, as a generator would be held.
  server::SequenceFactory counted(int speed, double seconds) {
    return [this, speed, seconds, token = token_](std::uint64_t g) {
      started_.push_back(speed);
      return test::Probe::preview(*toy, wire::Value("mid"), wire::Value("constant"), seconds,
                                  wire::Value(speed), g);
    };
  }

  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  std::vector<int> started_;  // worker loop
};

TEST_P(Backlog, OnlyTheHeadAndTheLastCommandPlay) {
  const BacklogRow& row = GetParam();
  connect();
  auto gate = std::make_shared<Gate>();
  toy->_submit_sequence([gate](std::uint64_t) { return held_ending(gate); });
  ASSERT_TRUE(test::eventually([&] { return test::on_loop(*toy, [&] { return gate->started; }); }));

  test::on_loop(*toy, [&] {
    for (int speed = 1; speed <= FLOOD; ++speed) toy->_submit_sequence(counted(speed, LONG_S));
    for (const std::string& request : row.tail) {
      if (request == "stop") {
        toy->_submit_stop();
      } else if (request == "disconnect") {
        toy->submit(toy->_disconnect());
      } else {
        toy->_submit_sequence(counted(std::stoi(request.substr(5)), 0.18));
      }
    }
  });
  const std::uint64_t requests = 1 + FLOOD + row.tail.size();
  ASSERT_TRUE(test::eventually([&] {
    return test::on_loop(*toy,
                         [&] { return test::Probe::seq_newest(*toy) == requests && gate->open; });
  })) << "every request reached the loop while the head waits";
  EXPECT_EQ(test::on_loop(*toy, [&] { return token_.use_count() - 1; }), row.held)
      << "the factories of superseded requests are gone at once";
  EXPECT_TRUE(test::on_loop(*toy, [&] { return started_.empty(); }));

  test::on_loop(*toy, [&] { gate->open(nullptr); });
  settle();
  if (std::find(row.tail.begin(), row.tail.end(), "disconnect") != row.tail.end()) {
    ASSERT_TRUE(ble->wait_calls("disconnect", 1, 8.0));
    settle();
    EXPECT_EQ(ble->count("disconnect"), 1u);
  }
  EXPECT_EQ(test::on_loop(*toy, [&] { return started_; }), row.started);
  EXPECT_EQ(speeds(), row.speeds);
  EXPECT_EQ(generation(), row.generation) << "a skipped request still counts";
  expect_at_rest();
}

// The head replacement got the lock before anything newer came, so it starts
// its sequence, which writes once and gives way, as two commands in a row do.
const std::vector<int> HEAD_GIVES_WAY = concat({{1}, times_n(3, 0)});

INSTANTIATE_TEST_SUITE_P(
    Table, Backlog,
    ::testing::Values(
        // The waiting replacement is superseded; one stop burst, and the
        // pump's zero during it.
        BacklogRow{
            "stop", {"stop"}, {1}, 1, concat({HEAD_GIVES_WAY, times_n(4, 0)}), 1 + FLOOD + 1},
        // The last replacement takes the place of the one that waited.
        BacklogRow{"replacement",
                   {"play 90"},
                   {1, 90},
                   2,
                   concat({HEAD_GIVES_WAY, times_n(2, 90), times_n(3, 0), {0}}),
                   1 + FLOOD + 1},
        // The disconnect's own stop ends the head's sequence; then the link
        // closes, and the stop that its callback submits writes nothing. The
        // head's sequence starts after the disconnect has come, so the link
        // takes only the two bursts: neither its speed nor the pump's zero.
        BacklogRow{"disconnect", {"disconnect"}, {1}, 1, times_n(6, 0), 1 + FLOOD + 1 + 1},
        // The stop stands down for the disconnect, which stops too: one
        // burst, not two.
        BacklogRow{"stop then disconnect",
                   {"stop", "disconnect"},
                   {1},
                   1,
                   times_n(6, 0),
                   1 + FLOOD + 2 + 1},
        // Disconnects in a row share one stop and one close.
        BacklogRow{"three disconnects",
                   {"disconnect", "disconnect", "disconnect"},
                   {1},
                   1,
                   times_n(6, 0),
                   1 + FLOOD + 3 + 1},
        // Stops in a row count as one.
        BacklogRow{"three stops",
                   {"stop", "stop", "stop"},
                   {1},
                   1,
                   concat({HEAD_GIVES_WAY, times_n(4, 0)}),
                   1 + FLOOD + 3},
        // A stop is not skipped for a later replacement: its burst, then the
        // replacement plays.
        BacklogRow{"stop then replacement",
                   {"stop", "play 90"},
                   {1, 90},
                   2,
                   concat({HEAD_GIVES_WAY, times_n(4, 0), times_n(2, 90), times_n(3, 0), {0}}),
                   1 + FLOOD + 2}),
    [](const auto& info) { return test::case_name(info.param.name); });

}  // namespace
