#include "server/toy_manager.h"

#include "ble/fake/fake_ble.h"
#include "device/common.h"
#include "recorder.h"
#include "runtime/task.h"
#include "toy_probe.h"
#include "wire/convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using server::MotorCommand;
using server::Owner;
using server::ToyManager;
using server::WriteResult;
using wire::Value;
using Bytes = std::vector<std::uint8_t>;

using test::Probe;
using test::STATE_DOWN;
using test::STATE_UP;

// A toy manager on a scripted radio with one toy in range. Events are
// recorded; the manager is destroyed (its loop stopped) before the recorder.
class Toy : public ::testing::Test {
 protected:
  void SetUp() override {
    ble->add_device("AA:BB:CC:DD:EE:FF", "UFO-TW", -50);
    toy = std::make_unique<ToyManager>(events.sink(), ble->factory());
  }

  // Connects and waits until the link is up, n being the "state" events with
  // the link up seen so far, this one included.
  void connect(std::size_t n = 1) {
    toy->submit(toy->_connect());
    ASSERT_TRUE(events.wait_line(STATE_UP, n));
  }

  void set(Value left, Value right, Value lccw = false, Value rccw = false) {
    toy->set_target(left, right, lccw, rccw);
  }

  // Waits for the n-th write and returns its bytes.
  Bytes nth_write(std::size_t n) {
    EXPECT_TRUE(ble->wait_writes(n, 5.0)) << "write " << n << " never came";
    const auto w = ble->writes();
    return w.size() >= n ? w[n - 1].data : Bytes{};
  }

  std::shared_ptr<ble::fake::FakeBle> ble = ble::fake::FakeBle::create();
  test::EventRecorder events;
  std::unique_ptr<ToyManager> toy;
};

TEST_F(Toy, WritesTheTargetOnlyWhenItChanges) {
  connect();
  // The first pass after the link comes up writes the target, zero here.
  EXPECT_EQ(nth_write(1), (Bytes{0x05, 0x00, 0x00}));

  set(40, 40);
  EXPECT_EQ(nth_write(2), (Bytes{0x05, 0x28, 0x28}));
  const auto all = ble->writes();
  const auto& w = all.at(1);
  EXPECT_EQ(w.uuid, device::TX_UUID);
  EXPECT_FALSE(w.response);

  set(40, 40);  // the values written last: nothing to write
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), 2u);

  set(40, 40, true, false);  // a direction alone is a change
  EXPECT_EQ(nth_write(3), (Bytes{0x05, 0xA8, 0x28}));
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), 3u);
}

TEST_F(Toy, WithoutALinkSetOnlyStoresAndTheLinkThenGetsIt) {
  set(55, 10);
  test::several_passes(*toy);
  EXPECT_TRUE(ble->writes().empty());
  EXPECT_EQ(events.size(), 0u);

  connect();
  EXPECT_EQ(nth_write(1), (Bytes{0x05, 0x37, 0x0A}));
}

TEST_F(Toy, ClampsOnlyInTheDeviceCommandAndRewritesEveryChange) {
  connect();
  nth_write(1);
  set(150, -5);
  EXPECT_EQ(toy->pair().target, (MotorCommand{150, -5, false, false}));
  EXPECT_EQ(nth_write(2), (Bytes{0x05, 0x64, 0x00}));
  set(120, -5);  // a change of the target, the same bytes
  EXPECT_EQ(nth_write(3), (Bytes{0x05, 0x64, 0x00}));
}

TEST_F(Toy, FailedWriteReportsOnceAndTheLinkIsDown) {
  connect();
  nth_write(1);
  const std::size_t before = events.size();

  ble->fail_next_write("radio gone");
  set(30, 30);
  ASSERT_TRUE(events.wait_line(STATE_DOWN));
  test::several_passes(*toy);

  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), before + 2) << "exactly one error and one state";
  EXPECT_EQ(lines[before], R"({"ev": "error", "msg": "write failed: radio gone"})");
  EXPECT_EQ(lines[before + 1], STATE_DOWN);
  EXPECT_EQ(ble->writes().size(), 2u) << "no write while the link is down";
  test::on_loop(*toy, [&] {
    EXPECT_FALSE(Probe::connected(*toy));
    EXPECT_EQ(Probe::client(*toy), nullptr);
  });
}

// Hands the write's answer to the test's thread (the task shares the promise,
// so that an answer after the test gave up has somewhere to go).
runtime::awaitable<void> write_answering(ToyManager* toy,
                                         std::shared_ptr<std::promise<WriteResult>> answer) {
  answer->set_value(co_await Probe::write(*toy, 10, 20));
}

// Two writes out on one link when it fails are one fault: the write that
// comes back second finds the link down already and reports nothing.
TEST_F(Toy, TwoWritesOutWhenTheLinkFailsReportTheFaultOnce) {
  connect();
  nth_write(1);
  const std::size_t before = events.size();
  ble->hold_writes();
  ble->fail_writes("no answer");

  std::vector<std::shared_ptr<std::promise<WriteResult>>> answers{
      std::make_shared<std::promise<WriteResult>>(), std::make_shared<std::promise<WriteResult>>()};
  std::vector<std::future<WriteResult>> results;
  for (auto& a : answers) results.push_back(a->get_future());
  test::on_loop(*toy, [&] {
    for (auto& a : answers) runtime::spawn(Probe::loop(*toy), write_answering(toy.get(), a));
  });
  nth_write(3);
  ble->release_writes();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(results[0].get(), WriteResult::Failed);
  EXPECT_EQ(results[1].get(), WriteResult::NotConnected);

  test::several_passes(*toy);
  const auto lines = events.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{R"({"ev": "error", "msg": "write failed: no answer"})",
                                      STATE_DOWN}));
}

TEST_F(Toy, SameTargetIsWrittenAgainAfterTheLinkCameBack) {
  connect();
  nth_write(1);
  set(40, 40);
  EXPECT_EQ(nth_write(2), (Bytes{0x05, 0x28, 0x28}));

  // A failed write takes the link down, and the target goes back to what was
  // written before it.
  ble->fail_next_write("lost");
  set(41, 41);
  ASSERT_TRUE(events.wait_line(STATE_DOWN));
  set(40, 40);
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), 3u);

  connect(2);
  EXPECT_EQ(nth_write(4), (Bytes{0x05, 0x28, 0x28}));
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), 4u);
}

TEST_F(Toy, LostLinkThenReconnectWritesTheTargetOnce) {
  connect();
  nth_write(1);
  set(40, 40);
  nth_write(2);

  ble->drop_link();
  ASSERT_TRUE(events.wait_line(R"({"ev": "log", "msg": "disconnected"})"));
  ASSERT_TRUE(events.wait_line(STATE_DOWN));
  // The stop that the lost link submits has run.
  ASSERT_TRUE(test::idle_at(*toy, 1));
  const std::size_t before = ble->writes().size();

  connect(2);
  const Bytes first = nth_write(before + 1);
  const MotorCommand t = toy->pair().target;
  const auto expected = device::ufotw_cmd(t.left, t.right, t.left_ccw, t.right_ccw);
  EXPECT_EQ(first, Bytes(expected.begin(), expected.end()));
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), before + 1);
}

TEST_F(Toy, SequenceOwnershipSilencesThePumpAndMakesItForget) {
  connect();
  nth_write(1);
  toy->assign_pair(server::ZERO_TARGET, Owner::Seq);
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), 1u);

  // Back to "ui" with the zero target that was written before: written once
  // more, because the pump forgot while a sequence owned the device.
  toy->assign_pair(server::ZERO_TARGET, Owner::Ui);
  EXPECT_EQ(nth_write(2), (Bytes{0x05, 0x00, 0x00}));
  test::several_passes(*toy);
  EXPECT_EQ(ble->writes().size(), 2u);
}

TEST_F(Toy, SetDuringAWriteInFlightIsWrittenNext) {
  connect();
  nth_write(1);
  ble->set_write_latency(0.3);
  set(40, 40);
  nth_write(2);  // recorded when the write starts, still in flight
  set(41, 41);
  EXPECT_EQ(nth_write(3), (Bytes{0x05, 0x29, 0x29}));
}

TEST_F(Toy, StateEventCarriesNullsBeforeAnyLink) {
  test::on_loop(*toy, [&] { Probe::emit_state(*toy); });
  EXPECT_EQ(events.lines().at(0),
            R"({"ev": "state", "connected": false, "address": null, "name": null})");
}

// A write whose waiting task is cancelled is no failure.
runtime::awaitable<void> write_once(ToyManager* toy, WriteResult* result) {
  *result = co_await Probe::write(*toy, 10, 20);
}

TEST_F(Toy, CancelledWriteSendsNoErrorAndKeepsTheLink) {
  connect();
  nth_write(1);
  const std::size_t before = events.size();
  ble->hold_writes();
  ble->fail_next_write("would have failed");

  WriteResult result = WriteResult::NotConnected;
  runtime::Task task = test::on_loop(
      *toy, [&] { return runtime::spawn(Probe::loop(*toy), write_once(toy.get(), &result)); });
  nth_write(2);
  test::on_loop(*toy, [&] { task.cancel(); });
  // The late answer reaches the loop before the check below does.
  ble->release_writes();

  test::on_loop(*toy, [&] {
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(Probe::connected(*toy));
    EXPECT_NE(Probe::client(*toy), nullptr);
  });
  EXPECT_EQ(events.size(), before);
  EXPECT_EQ(result, WriteResult::NotConnected) << "the write never answered";
}

TEST_F(Toy, WriteAnswersNotConnectedWithoutALink) {
  auto answer = std::make_shared<std::promise<WriteResult>>();
  std::future<WriteResult> result = answer->get_future();
  test::on_loop(*toy,
                [&] { runtime::spawn(Probe::loop(*toy), write_answering(toy.get(), answer)); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the write never answered";
  EXPECT_EQ(result.get(), WriteResult::NotConnected);
  EXPECT_TRUE(ble->writes().empty());
  EXPECT_EQ(events.size(), 0u);
}

// set_target: conversions, and the owner becomes "ui" even when they fail.
struct SetRow {
  const char* what;
  Value left, right, lccw, rccw;
  MotorCommand expected;
};

TEST_F(Toy, SetTargetConverts) {
  const std::vector<SetRow> rows{
      {"text spelling an integer", "40", " -7 ", false, false, {40, -7, false, false}},
      {"reals truncate toward zero", 40.9, -3.7, false, false, {40, -3, false, false}},
      {"bools", true, false, false, false, {1, 0, false, false}},
      {"text false is true", 0, 0, "false", "", {0, 0, true, false}},
      {"flags by truth value", 0, 0, 1, Value(wire::Array{}), {0, 0, true, false}},
      {"kept unclamped", 150, -150, false, true, {150, -150, false, true}},
      {"huge integers saturate",
       Value(wire::BigInt("100000000000000000000000000000")),
       Value(wire::BigInt("-100000000000000000000000000000")),
       false,
       false,
       {INT64_MAX, INT64_MIN, false, false}},
  };
  for (const SetRow& r : rows) {
    toy->assign_pair(MotorCommand{1, 2, true, true}, Owner::Seq);
    toy->set_target(r.left, r.right, r.lccw, r.rccw);
    const server::TargetPair p = toy->pair();
    EXPECT_EQ(p.target, r.expected) << r.what;
    EXPECT_EQ(p.owner, Owner::Ui) << r.what;
  }
}

TEST_F(Toy, SetTargetFailureStillTakesOwnershipAndKeepsTheTarget) {
  const std::vector<std::pair<Value, Value>> bad{
      {"x", 0}, {0, "x"}, {nullptr, 0}, {0, Value(wire::Array{})}, {std::nan(""), 0}, {"1.5", 0}};
  for (const auto& [left, right] : bad) {
    toy->assign_pair(MotorCommand{1, 2, true, false}, Owner::Seq);
    EXPECT_THROW(toy->set_target(left, right), wire::ConversionError);
    const server::TargetPair p = toy->pair();
    EXPECT_EQ(p.target, (MotorCommand{1, 2, true, false}));
    EXPECT_EQ(p.owner, Owner::Ui);
  }
}

TEST(ToyPair, ReadersNeverSeeAMixedPair) {
  // The pair is written from one thread and read from another; every copy
  // must be one of the written records.
  test::EventRecorder events;
  auto ble = ble::fake::FakeBle::create();
  ToyManager toy(events.sink(), ble->factory());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::int64_t i = 0; !stop; ++i) {
      const std::int64_t v = i % 1000;
      toy.assign_pair(MotorCommand{v, v, (v & 1) != 0, (v & 1) != 0},
                      (v & 1) ? Owner::Seq : Owner::Ui);
    }
  });
  for (int i = 0; i < 200000; ++i) {
    const server::TargetPair p = toy.pair();
    const MotorCommand& t = p.target;
    ASSERT_EQ(t.left, t.right);
    ASSERT_EQ(t.left_ccw, (t.left & 1) != 0);
    ASSERT_EQ(t.right_ccw, t.left_ccw);
    ASSERT_EQ(p.owner == Owner::Seq, t.left_ccw);
  }
  stop = true;
  writer.join();
}

}  // namespace
