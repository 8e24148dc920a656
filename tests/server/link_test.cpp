// The toy link on the scripted radio: connect, disconnect and the lost link,
// their events in order and the link fields they leave behind.
#include "server/toy_manager.h"

#include "ble/fake/fake_ble.h"
#include "recorder.h"
#include "runtime/task.h"
#include "tests/support/case_name.h"
#include "toy_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using server::Owner;
using server::ToyManager;
using Lines = std::vector<std::string>;

using test::Probe;
using test::STATE_DOWN;
using test::STATE_UP;

const std::string ADDRESS = "AA:BB:CC:DD:EE:FF";
const std::string CONNECTED_LOG =
    R"j({"ev": "log", "msg": "connected UFO-TW (AA:BB:CC:DD:EE:FF)"})j";
const std::string STATE_NEVER =
    R"({"ev": "state", "connected": false, "address": null, "name": null})";
const std::string IGNORED_LOG =
    R"({"ev": "log", "msg": "connect ignored: already scanning/connecting"})";
const std::string DISCONNECTED_LOG = R"({"ev": "log", "msg": "disconnected"})";
const std::string CANCELLED_LOG = R"({"ev": "log", "msg": "connect cancelled by disconnect"})";
// The not-found text, as the event line format writes it: pure ASCII.
const std::string NOT_FOUND =
    R"({"ev": "error", "msg": "U.F.O. TW\u304c\u898b\u3064\u304b\u308a\u307e\u305b\u3093\u3067\u3057\u305f\u3002\u96fb\u6e90\u3068Bluetooth\u3092\u78ba\u8a8d\u3057\u3066\u304f\u3060\u3055\u3044"})";

// Runs `body` and then fulfils `done`; an error that ends the body is kept.
runtime::awaitable<void> then_signal(runtime::awaitable<void> body,
                                     std::shared_ptr<std::promise<void>> done) {
  try {
    co_await std::move(body);
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Hands `body` to the worker loop and waits until it has ended.
void run(ToyManager& toy, runtime::awaitable<void> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  toy.submit(then_signal(std::move(body), done));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the task never ended";
  ended.get();
}

// Decorates the scripted backend: keeps every client made and the disconnect
// callback given with it, so that a test can play a notification late.
// Loop only (read through test::on_loop).
class KeepingBackend : public ble::Backend {
 public:
  struct Made {
    std::shared_ptr<ble::Client> client;
    std::function<void()> on_disconnect;
  };

  explicit KeepingBackend(std::unique_ptr<ble::Backend> inner) : inner_(std::move(inner)) {}

  void scan(double timeout, ble::ScanDone done) override { inner_->scan(timeout, std::move(done)); }
  void end_scan() override { inner_->end_scan(); }

  std::shared_ptr<ble::Client> make_client(const ble::Device& device,
                                           std::function<void()> on_disconnect,
                                           double timeout) override {
    auto client = inner_->make_client(device, on_disconnect, timeout);
    made.push_back({client, on_disconnect});
    return client;
  }

  std::vector<Made> made;

 private:
  std::unique_ptr<ble::Backend> inner_;
};

// A toy manager on a scripted radio; events recorded. The manager goes
// (its loop stopped) before the recorder and the radio.
struct Rig {
  explicit Rig(bool keep_clients = false, server::Emit sink = {}) {
    auto factory = ble->factory();
    if (keep_clients) {
      factory = [this, inner = factory](asio::io_context& loop) -> std::unique_ptr<ble::Backend> {
        auto b = std::make_unique<KeepingBackend>(inner(loop));
        keeping = b.get();
        return b;
      };
    }
    toy = std::make_unique<ToyManager>(sink ? sink : events.sink(), factory);
  }

  Lines since(std::size_t from) const {
    const Lines all = events.lines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  struct Fields {
    bool connected;
    bool has_client;
    bool busy;
    std::optional<std::string> address, name;
  };
  Fields fields() {
    return test::on_loop(*toy, [&] {
      return Fields{Probe::connected(*toy), Probe::client(*toy) != nullptr,
                    Probe::connect_busy(*toy), Probe::address(*toy), Probe::name(*toy)};
    });
  }

  void connect_up() {
    run(*toy, toy->_connect());
    ASSERT_TRUE(fields().connected);
  }

  std::shared_ptr<ble::fake::FakeBle> ble = ble::fake::FakeBle::create();
  test::EventRecorder events;
  KeepingBackend* keeping = nullptr;
  std::unique_ptr<ToyManager> toy;
};

// ---- Connect outcomes, each followed by a second connect -----------------

struct ConnectRow {
  const char* what;
  std::function<void(ble::fake::FakeBle&)> script;
  Lines first;   // events of the first connect
  bool up;       // the link is up afterwards
  Lines second;  // events of a second connect right after
  std::size_t scans;
};

TEST(LinkConnect, OutcomesAndWhatTheNextConnectDoes) {
  const Lines failed_scan{R"({"ev": "error", "msg": "scan failed: adapter switched off"})",
                          STATE_NEVER};
  const Lines nothing{NOT_FOUND, STATE_NEVER};
  const Lines bad_record{R"({"ev": "error", "msg": "connect failed: bad record"})", STATE_NEVER};
  const Lines refused{R"({"ev": "error", "msg": "connect failed: refused"})", STATE_NEVER};
  const std::vector<ConnectRow> rows{
      {"toy found: up, and a connect while up only reports the state",
       [](auto& b) { b.add_device(ADDRESS, "UFO-TW", -50); },
       {CONNECTED_LOG, STATE_UP},
       true,
       {STATE_UP},
       1},
      {"scan error", [](auto& b) { b.fail_scans("adapter switched off"); }, failed_scan, false,
       failed_scan, 2},
      {"no device with a toy's name",
       [](auto& b) {
         b.add_device("11:22:33:44:55:66", "Headphones", -40);
         b.add_device("11:22:33:44:55:77", std::nullopt, -45);
       },
       nothing, false, nothing, 2},
      {"building the client fails",
       [](auto& b) {
         b.add_device(ADDRESS, "UFO-TW", -50);
         b.fail_make_client("bad record");
       },
       bad_record, false, bad_record, 2},
      {"the connect fails",
       [](auto& b) {
         b.add_device(ADDRESS, "UFO-TW", -50);
         b.fail_connects("refused");
       },
       refused, false, refused, 2},
  };
  for (const ConnectRow& r : rows) {
    SCOPED_TRACE(r.what);
    Rig rig;
    r.script(*rig.ble);

    run(*rig.toy, rig.toy->_connect());
    EXPECT_EQ(rig.events.lines(), r.first);
    auto f = rig.fields();
    EXPECT_EQ(f.connected, r.up);
    EXPECT_EQ(f.has_client, r.up) << "a failed connect drops its client";
    EXPECT_FALSE(f.busy);

    const std::size_t mark = rig.events.size();
    run(*rig.toy, rig.toy->_connect());
    EXPECT_EQ(rig.since(mark), r.second);
    EXPECT_EQ(rig.ble->count("scan"), r.scans) << "a failure frees the next connect to scan";
    EXPECT_FALSE(rig.fields().busy);
    EXPECT_EQ(rig.ble->count("disconnect"), 0u) << "a failed client is dropped, not disconnected";
  }
}

TEST(LinkConnect, TheToyIsChosenByDiscovery) {
  Rig rig;
  rig.ble->add_device("11:22:33:44:55:66", "Speaker", -30);
  rig.ble->add_device("11:22:33:44:55:77", "ufo-tw", -70);
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  EXPECT_EQ(rig.events.lines(), (Lines{CONNECTED_LOG, STATE_UP}));
  const auto calls = rig.ble->calls();
  ASSERT_EQ(rig.ble->count("make_client"), 1u);
  for (const auto& c : calls) {
    if (c.op == "make_client") {
      EXPECT_EQ(c.text, ADDRESS);
    }
  }
}

TEST(LinkConnect, RecordWithoutANameConnectsWithNameAbsent) {
  Rig rig;
  // Found only through its advertised local name.
  rig.ble->add_device(ADDRESS, std::nullopt, -50, "UFO-TW");
  rig.connect_up();
  EXPECT_EQ(
      rig.events.lines(),
      (Lines{
          R"j({"ev": "log", "msg": "connected None (AA:BB:CC:DD:EE:FF)"})j",
          R"({"ev": "state", "connected": true, "address": "AA:BB:CC:DD:EE:FF", "name": null})"}));
  EXPECT_EQ(rig.fields().name, std::nullopt);
}

TEST(LinkConnect, SecondConnectDuringTheScanIsIgnoredAndADisconnectEndsIt) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.ble->set_scan_duration(0.5);

  rig.toy->submit(rig.toy->_connect());
  rig.toy->submit(rig.toy->_connect());
  ASSERT_TRUE(rig.events.wait_line(IGNORED_LOG));
  EXPECT_TRUE(rig.fields().busy);
  run(*rig.toy, rig.toy->_disconnect());
  EXPECT_EQ(rig.events.lines(), (Lines{IGNORED_LOG, CANCELLED_LOG, STATE_NEVER}));
  EXPECT_FALSE(rig.fields().busy);
  EXPECT_EQ(rig.ble->count("end_scan"), 1u) << "the scan is stopped, not left to run out";

  // Well past the scan's end: the connect it ended never comes back.
  test::loop_periods(*rig.toy, 10);
  EXPECT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.ble->count("make_client"), 0u);

  // The next connect scans anew.
  run(*rig.toy, rig.toy->_connect());
  EXPECT_EQ(rig.since(3), (Lines{CONNECTED_LOG, STATE_UP}));
  EXPECT_EQ(rig.ble->count("scan"), 2u);
}

TEST(LinkConnect, DisconnectDuringTheConnectWaitDropsTheClientAndLeavesNoLink) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.ble->set_connect_latency(0.4);
  rig.toy->submit(rig.toy->_connect());
  ASSERT_TRUE(rig.ble->wait_calls("connect", 1, 5.0));
  run(*rig.toy, rig.toy->_disconnect());
  EXPECT_EQ(rig.events.lines(), (Lines{CANCELLED_LOG, STATE_NEVER}));

  // Past the connect's answer: nothing comes up.
  test::loop_periods(*rig.toy, 10);
  EXPECT_EQ(rig.events.size(), 2u);
  EXPECT_FALSE(rig.ble->link_up());
  const auto f = rig.fields();
  EXPECT_FALSE(f.connected);
  EXPECT_FALSE(f.has_client);
  EXPECT_FALSE(f.busy);
}

TEST(LinkConnect, ConnectRightAfterADisconnectComesAfterIt) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  const std::size_t mark = rig.events.size();
  rig.toy->submit(rig.toy->_disconnect());
  run(*rig.toy, rig.toy->_connect());
  // The connect did not find the link up that the disconnect was closing:
  // it waited, then connected anew.
  EXPECT_EQ(rig.since(mark),
            (Lines{DISCONNECTED_LOG, STATE_DOWN, STATE_DOWN, CONNECTED_LOG, STATE_UP}));
  EXPECT_TRUE(rig.fields().connected);
  EXPECT_TRUE(rig.ble->link_up());
  EXPECT_EQ(rig.ble->count("disconnect"), 1u);
}

TEST(LinkConnect, ConnectDuringTheConnectWaitIsIgnored) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.ble->set_connect_latency(0.4);
  rig.toy->submit(rig.toy->_connect());
  ASSERT_TRUE(rig.ble->wait_calls("connect", 1, 5.0));
  run(*rig.toy, rig.toy->_connect());
  ASSERT_TRUE(rig.events.wait_line(STATE_UP));
  EXPECT_EQ(rig.events.lines(), (Lines{IGNORED_LOG, CONNECTED_LOG, STATE_UP}));
  EXPECT_EQ(rig.ble->count("make_client"), 1u);
}

TEST(LinkConnect, AnErrorThatEscapesStillClearsTheBusyFlag) {
  // A host that stops reading: the event write of the failure throws.
  test::EventRecorder seen;
  auto record = seen.sink();
  Rig rig(false, [record](const wire::Object& e) {
    record(e);
    if (e.find("msg")) throw std::runtime_error("standard output closed");
  });
  rig.ble->fail_scans("no adapter");
  EXPECT_THROW(run(*rig.toy, rig.toy->_connect()), std::runtime_error);
  EXPECT_FALSE(rig.fields().busy);
  EXPECT_FALSE(rig.fields().connected);

  EXPECT_THROW(run(*rig.toy, rig.toy->_connect()), std::runtime_error);
  EXPECT_EQ(rig.ble->count("scan"), 2u);
}

// ---- Disconnect -----------------------------------------------------------

TEST(LinkDisconnect, WithTheLinkUpStopBurstThenCallbackEventsThenState) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  ASSERT_TRUE(rig.ble->wait_writes(1, 5.0));  // the pump's first pass
  rig.toy->assign_pair(server::MotorCommand{40, 40, false, false}, Owner::Ui);
  ASSERT_TRUE(rig.ble->wait_writes(2, 5.0));

  const std::size_t mark = rig.events.size();
  run(*rig.toy, rig.toy->_disconnect());
  EXPECT_EQ(rig.since(mark), (Lines{DISCONNECTED_LOG, STATE_DOWN, STATE_DOWN}));

  // The stop burst went out before the link was closed.
  const auto calls = rig.ble->calls();
  std::size_t at = 0;
  while (at < calls.size() && calls[at].op != "disconnect") ++at;
  ASSERT_LT(at, calls.size());
  ASSERT_GE(at, 3u);
  const auto writes = rig.ble->writes();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[at - 1 - i].op, "write");
  ASSERT_GE(writes.size(), 3u);
  for (std::size_t i = writes.size() - 3; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].data, (std::vector<std::uint8_t>{0x05, 0x00, 0x00}));
    EXPECT_FALSE(writes[i].failed);
  }
  EXPECT_EQ(rig.toy->pair().target, server::ZERO_TARGET);

  // The stop that the callback submits runs too (after the disconnect's
  // own), and has nothing to write.
  ASSERT_TRUE(test::idle_at(*rig.toy, 2));
  EXPECT_EQ(rig.ble->writes().size(), writes.size());
  EXPECT_EQ(rig.since(mark).size(), 3u);
  const auto f = rig.fields();
  EXPECT_FALSE(f.connected);
  EXPECT_FALSE(f.has_client);
  EXPECT_FALSE(rig.ble->link_up());
}

TEST(LinkDisconnect, WithNoLinkOnlyStopsAndReportsTheState) {
  Rig rig;
  run(*rig.toy, rig.toy->_disconnect());
  EXPECT_EQ(rig.events.lines(), (Lines{STATE_NEVER}));
  EXPECT_TRUE(rig.ble->writes().empty());
  EXPECT_TRUE(rig.ble->calls().empty());
}

TEST(LinkDisconnect, AFailedDisconnectIsIgnoredAndTheNextConnectReplacesTheClient) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  rig.ble->fail_disconnects("device busy");

  const std::size_t mark = rig.events.size();
  run(*rig.toy, rig.toy->_disconnect());
  EXPECT_EQ(rig.since(mark), (Lines{STATE_DOWN}));
  auto f = rig.fields();
  EXPECT_FALSE(f.connected);
  EXPECT_TRUE(f.has_client) << "kept until the callback or the next connect";

  // The left client gets no writes: the link counts as down.
  const std::size_t writes = rig.ble->writes().size();
  rig.toy->assign_pair(server::MotorCommand{30, 30, false, false}, Owner::Ui);
  test::several_passes(*rig.toy);
  EXPECT_EQ(rig.ble->writes().size(), writes);

  rig.ble->clear_disconnect_failure();
  const std::size_t mark2 = rig.events.size();
  rig.connect_up();
  EXPECT_EQ(rig.since(mark2), (Lines{CONNECTED_LOG, STATE_UP}));
  EXPECT_EQ(rig.ble->count("scan"), 2u);
  EXPECT_EQ(rig.ble->count("make_client"), 2u);
}

TEST(LinkDisconnect, AFloodSharesOneCloseAndALaterConnectStaysUp) {
  constexpr int FLOOD = 300;
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  const std::size_t mark = rig.events.size();
  // From the loop, so that all of them are queued before the first runs.
  test::on_loop(*rig.toy, [&] {
    for (int i = 0; i < FLOOD; ++i) rig.toy->submit(rig.toy->_disconnect());
    rig.toy->submit(rig.toy->_connect());
  });
  // One after another, each would hold the sequencing for a stop burst
  // (about a minute for them all); together they take about one.
  ASSERT_TRUE(rig.events.wait_line(STATE_UP, 2, 20.0));
  Lines expected{DISCONNECTED_LOG};
  expected.insert(expected.end(), 1 + FLOOD, STATE_DOWN);
  expected.insert(expected.end(), {CONNECTED_LOG, STATE_UP});
  EXPECT_EQ(rig.since(mark), expected) << "every disconnect answers with its own state";
  EXPECT_EQ(rig.ble->count("disconnect"), 1u);

  // None of them is left over to close the new link.
  test::loop_periods(*rig.toy, 10);
  EXPECT_EQ(rig.since(mark).size(), expected.size());
  EXPECT_TRUE(rig.fields().connected);
  EXPECT_TRUE(rig.ble->link_up());
}

TEST(LinkDisconnect, AddressAndNameOutliveTheLink) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  run(*rig.toy, rig.toy->_disconnect());

  // The toy is gone: nothing found, and the fields keep the last device.
  rig.ble->set_scan_result({});
  const std::size_t mark = rig.events.size();
  run(*rig.toy, rig.toy->_connect());
  EXPECT_EQ(rig.since(mark), (Lines{NOT_FOUND, STATE_DOWN}));
  const auto f = rig.fields();
  EXPECT_EQ(f.address, ADDRESS);
  EXPECT_EQ(f.name, "UFO-TW");
  EXPECT_FALSE(f.connected);
}

// ---- Commands that come while a disconnect closes the link ----------------

struct CommandRow {
  const char* name;
  std::function<void(ToyManager&)> send;  // as the command loop does it
};

void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

const CommandRow WHILE_CLOSING[] = {
    {"set", [](ToyManager& t) { t.set_target(wire::Value(40), wire::Value(40)); }},
    {"preview",
     [](ToyManager& t) {
       t.start_preview(wire::Value("strong"), wire::Value("constant"), wire::Value(3),
                       wire::Value());
     }},
    {"play effect",
     [](ToyManager& t) {
       t.start_effect({{"min", 90}, {"max", 90}, {"seconds", 3}});
     }},
    {"preview effect",
     [](ToyManager& t) {
       t.start_preview_effect({{"min", 90}, {"max", 90}});
     }},
    {"stop", [](ToyManager& t) { t._submit_stop(); }},
};

// Milliseconds after the first write of the disconnect's stop burst, which
// lasts 180 ms.
const int INTO_THE_BURST_MS[] = {0, 50, 100, 150};

class WhileClosing : public ::testing::TestWithParam<std::tuple<CommandRow, int>> {};

// The toy's last command must be the stop: a command that comes once the
// disconnect has begun plays as it would with no toy, and the link that is
// being closed takes nothing but the stop burst, and nothing at all from the
// Disconnect call on.
TEST_P(WhileClosing, TheLinkTakesOnlyTheStopBurstAndTheNextConnectLinks) {
  const auto& [command, offset_ms] = GetParam();
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  // The service still counts the link up while it answers the Disconnect.
  rig.ble->set_disconnect_latency(0.1);
  rig.connect_up();
  ASSERT_TRUE(rig.ble->wait_writes(1, 5.0));  // the pump's zero
  const std::size_t calls_before = rig.ble->calls().size();

  rig.toy->submit(rig.toy->_disconnect());
  ASSERT_TRUE(rig.ble->wait_writes(2, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
  command.send(*rig.toy);
  ASSERT_TRUE(rig.events.wait_line(STATE_DOWN, 2, 5.0)) << "the disconnect never ended";
  // Long enough for whatever the command would play to have written.
  test::loop_periods(*rig.toy, 8);

  const auto calls = rig.ble->calls();
  const auto writes = rig.ble->writes();
  std::size_t w = 1;  // writes[w] goes with the next "write" call
  std::size_t zeros = 0;
  bool closed = false;
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    if (calls[i].op == "disconnect") closed = true;
    if (calls[i].op != "write") continue;
    ASSERT_LT(w, writes.size());
    EXPECT_FALSE(closed) << "a write after the Disconnect call";
    EXPECT_EQ(writes[w].data, (std::vector<std::uint8_t>{0x05, 0x00, 0x00}))
        << "a write other than the stop's, number " << w;
    ++zeros;
    ++w;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(zeros, 3u) << "the stop burst, and nothing else";
  EXPECT_EQ(rig.ble->count("disconnect"), 1u);

  // A connect afterwards links anew.
  rig.connect_up();
  EXPECT_TRUE(rig.ble->link_up());
}

INSTANTIATE_TEST_SUITE_P(Table, WhileClosing,
                         ::testing::Combine(::testing::ValuesIn(WHILE_CLOSING),
                                            ::testing::ValuesIn(INTO_THE_BURST_MS)),
                         [](const auto& info) {
                           return test::case_name(std::get<0>(info.param).name) + "At" +
                                  std::to_string(std::get<1>(info.param)) + "ms";
                         });

// ---- Lost link -------------------------------------------------------------

TEST(LinkLost, DuringPlaybackReportsThenTheStopEndsThePlayback) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  rig.toy->start_effect(wire::Object{{"cmd", "play_effect"}, {"seconds", 60}});
  // Playing: the sequence owns the device and writes every period.
  const std::size_t before = rig.ble->writes().size();
  ASSERT_TRUE(rig.ble->wait_writes(before + 3, 5.0));
  ASSERT_EQ(rig.toy->pair().owner, Owner::Seq);
  const std::uint64_t generation = test::generation(*rig.toy);

  const std::size_t mark = rig.events.size();
  rig.ble->drop_link();
  ASSERT_TRUE(rig.events.wait_line(STATE_DOWN));
  // The stop that the lost link submits, and the playback's ending inside it.
  ASSERT_TRUE(test::idle_at(*rig.toy, generation + 1));

  EXPECT_EQ(rig.since(mark), (Lines{DISCONNECTED_LOG, STATE_DOWN}))
      << "no effect_end: the stop ended the playback";
  EXPECT_EQ(rig.toy->pair().owner, Owner::Ui);
  EXPECT_EQ(rig.toy->pair().target, server::ZERO_TARGET);
  test::on_loop(*rig.toy, [&] {
    EXPECT_GT(Probe::seq_generation(*rig.toy), generation) << "a stop ran";
    EXPECT_TRUE(Probe::seq_task(*rig.toy).done());
    EXPECT_FALSE(Probe::connected(*rig.toy));
    EXPECT_EQ(Probe::client(*rig.toy), nullptr);
  });
}

TEST(LinkLost, ALateCallbackOfAnOldClientLeavesTheNewLinkAlone) {
  Rig rig(true);
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  // The first link ends through a failed write, which drops its client
  // without a callback; a second link comes up.
  ASSERT_TRUE(rig.ble->wait_writes(1, 5.0));
  rig.ble->fail_next_write("radio gone");
  rig.toy->assign_pair(server::MotorCommand{20, 20, false, false}, Owner::Ui);
  ASSERT_TRUE(rig.events.wait_line(STATE_DOWN));
  rig.connect_up();

  const std::size_t mark = rig.events.size();
  test::on_loop(*rig.toy, [&] {
    ASSERT_EQ(rig.keeping->made.size(), 2u);
    // The old client, still alive but no longer the link's.
    rig.keeping->made[0].on_disconnect();
    EXPECT_TRUE(Probe::connected(*rig.toy));
    EXPECT_EQ(Probe::client(*rig.toy), rig.keeping->made[1].client);
    // And once it is gone altogether.
    auto late = rig.keeping->made[0].on_disconnect;
    rig.keeping->made[0] = {};
    late();
    EXPECT_TRUE(Probe::connected(*rig.toy));
  });
  test::several_passes(*rig.toy);
  EXPECT_EQ(rig.since(mark), Lines{});
  EXPECT_TRUE(rig.fields().connected);

  // The current client's callback still takes the link down.
  test::on_loop(*rig.toy, [&] { rig.keeping->made[1].on_disconnect(); });
  ASSERT_TRUE(rig.events.wait_line(STATE_DOWN, 2));
  EXPECT_EQ(rig.since(mark), (Lines{DISCONNECTED_LOG, STATE_DOWN}));
  EXPECT_FALSE(rig.fields().has_client);
}

// The link's loss was reported when it dropped; the write that fails later
// on that link is the same fault, and the newer link is not its to take down.
TEST(LinkLost, AWriteThatFailsAfterItsLinkDroppedReportsNothingAndLeavesTheNewerLinkAlone) {
  Rig rig;
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.connect_up();
  ASSERT_TRUE(rig.ble->wait_writes(1, 5.0));  // the pump's first pass
  // The pump's next write goes to the first link and stays unanswered...
  rig.ble->hold_writes();
  rig.ble->fail_next_write("radio gone");
  rig.toy->assign_pair(server::MotorCommand{20, 20, false, false}, Owner::Ui);
  ASSERT_TRUE(rig.ble->wait_writes(2, 5.0));
  // ...while that link drops and a newer one comes up.
  rig.ble->drop_link();
  ASSERT_TRUE(rig.events.wait_line(STATE_DOWN));
  rig.connect_up();
  const auto current = test::on_loop(*rig.toy, [&] { return Probe::client(*rig.toy); });

  const std::size_t mark = rig.events.size();
  const std::size_t writes = rig.ble->writes().size();
  rig.ble->release_writes();  // the old write fails only now

  // The pump, whose write did not reach the toy, puts the target on the
  // newer link.
  ASSERT_TRUE(rig.ble->wait_writes(writes + 1, 5.0));
  EXPECT_FALSE(rig.ble->writes().back().failed);
  test::several_passes(*rig.toy);
  EXPECT_EQ(rig.since(mark), Lines{});
  test::on_loop(*rig.toy, [&] {
    EXPECT_TRUE(Probe::connected(*rig.toy));
    EXPECT_EQ(Probe::client(*rig.toy), current);
  });
  EXPECT_TRUE(rig.ble->link_up());
}

TEST(LinkLost, ALinkThatGoesDownBeforeTheConnectResumesIsAFailedConnect) {
  Rig rig(true);
  rig.ble->add_device(ADDRESS, "UFO-TW", -50);
  rig.ble->set_connect_latency(0.3);
  rig.toy->submit(rig.toy->_connect());
  ASSERT_TRUE(rig.ble->wait_calls("connect", 1, 5.0));
  test::on_loop(*rig.toy, [&] { rig.keeping->made.at(0).on_disconnect(); });

  const std::string failed =
      R"({"ev": "error", "msg": "connect failed: the link went down while connecting"})";
  ASSERT_TRUE(rig.events.wait_line(STATE_NEVER, 2));
  EXPECT_EQ(rig.events.lines(), (Lines{DISCONNECTED_LOG, STATE_NEVER, failed, STATE_NEVER}));
  const auto f = rig.fields();
  EXPECT_FALSE(f.connected);
  EXPECT_FALSE(f.has_client);
  EXPECT_FALSE(f.busy);
}

}  // namespace
