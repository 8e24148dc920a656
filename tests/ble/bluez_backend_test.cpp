// The BlueZ backend against a BlueZ-shaped peer on a private system bus.
#include "ble/bluez/backend.h"
#include "ble/bluez/client.h"
#include "tests/support/bluez_peer.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The characteristic UUID the backend is built with and every write targets; a device added with
// "--without-tx" lacks it, and the connect's error then names it.
constexpr const char* TX = "40ee2222-63ec-4b7f-8ce7-712efd55b90e";
// The default address for add_toy, client_for and the peer queries of most client tests.
constexpr const char* TOY = "AA:BB:CC:DD:EE:01";

// Builds the object path that scan results must carry as their handle and that clients are made
// with: colons become underscores under adapter hci0, so "X:Y" gives "/org/bluez/hci0/dev_X_Y".
std::string device_path(std::string address) {
  // The address is taken by value, so this edits a copy and the caller's string keeps its colons.
  std::replace(address.begin(), address.end(), ':', '_');
  return "/org/bluez/hci0/dev_" + address;
}

// Yields "" for a null pointer and what() for a std::exception; any other thrown type is not
// caught here and propagates out of the helper.
std::string text_of(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Peer commands run as soon as the next scan has started discovery, from a
// process started beforehand, so they act during the scan however slowly
// processes start.
class DuringScan {
 public:
  // The ready file gets a per-instance number, so successive instances in one process never share
  // one. thread_ is declared last, so ready_, error_ and done_ are all built before the worker
  // starts using them; `commands` is copied into the lambda because the worker outlives the
  // constructor.
  DuringScan(const test_support::BluezPeer& peer, std::vector<std::string> commands)
      : ready_(peer.dir() + "/batch-ready-" + std::to_string(++count_)),
        thread_([this, &peer, commands] {
          // "--when-discovering" holds the listed commands back until discovery has started; the
          // ready file tells the constructor the watch is in place.
          std::vector<std::string> args{"batch", "--when-discovering", "--ready-file", ready_};
          args.insert(args.end(), commands.begin(), commands.end());
          try {
            // An exception escaping a std::thread's function would terminate the process, so its
            // text is kept for finish() instead.
            peer.run(args);
          } catch (const std::exception& e) {
            error_ = e.what();
          }
          // Set whatever the outcome, so the constructor also stops waiting when the batch fails
          // before it writes the ready file.
          done_ = true;
        }) {
    // Watching before the scan starts, so no discovery is missed.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every 5 ms until the ready file exists, the worker has ended, or 30 s pass; in each
    // case the constructor returns and the scan may begin.
    while (access(ready_.c_str(), F_OK) != 0 && !done_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // Joins only when finish() has not, such as after a failed ASSERT returned early; destroying a
  // joinable std::thread would terminate the process.
  ~DuringScan() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the commands; their error, "" when none.
  std::string finish() {
    // Blocks until the batch process ends; a second call throws, since the thread is no longer
    // joinable.
    thread_.join();
    return error_;
  }

 private:
  // Shared by all instances and only touched from the test's thread in the constructor, which
  // keeps the ready-file names distinct across tests.
  static inline int count_ = 0;
  std::string ready_;
  std::string error_;
  // Atomic because the worker writes it while the constructor's loop reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What one scan reported: error is "" on success, and seconds is the wall time from the scan call
// to its callback.
struct ScanOutcome {
  std::string error;
  ble::ScanResult found;
  double seconds = 0;
};

// A worker loop run by the test's own thread, and the backend on it.
class LoopFixture : public ::testing::Test {
 protected:
  // Runs at most one ready handler per turn, waiting up to 10 ms for one, so `done` is checked
  // again at least every 10 ms; returns false once `limit` has passed without `done` holding.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = 15000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop.run_one_for(10ms);
    }
    return true;
  }

  // The predicate never holds, so this always runs the loop for the whole `time`; the false result
  // is ignored on purpose.
  void run_for(std::chrono::milliseconds time) {
    run_until([] { return false; }, time);
  }

  // The callback must not fire inside backend->scan: the first EXPECT checks that, then the loop
  // runs until it fires or 15 s pass, and a timed-out scan leaves the default outcome.
  ScanOutcome scan(double timeout) {
    ScanOutcome outcome;
    bool finished = false;
    const auto start = std::chrono::steady_clock::now();
    backend->scan(timeout, [&](std::exception_ptr error, ble::ScanResult found) {
      outcome.error = text_of(error);
      outcome.found = std::move(found);
      finished = true;
    });
    EXPECT_FALSE(finished) << "reported inside the call";
    EXPECT_TRUE(run_until([&] { return finished; }));
    // Includes the time spent running the loop, so it bounds how long the scan really took, from
    // below and above.
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
  }

  // Only the test's thread runs this context, inside run_until, so every backend callback runs
  // there and the tests' plain locals need no locking.
  asio::io_context loop;
  // Keeps the context from counting as out of work, so run_one_for waits its 10 ms instead of
  // returning at once when nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(loop);
  // Declared after the loop, so it is built after the loop and destroyed before it; it takes the
  // TX UUID as its only characteristic.
  std::unique_ptr<ble::Backend> backend = ble::bluez::make_backend(loop, {TX});
};

// Adds a BlueZ-shaped peer and points the system bus at it; derived members go before the base's,
// so the peer and bus are destroyed before the backend and loop.
class BluezBackendTest : public LoopFixture {
 protected:
  // The client's link-loss callback appends "callback" to events, which is how the tests count
  // lost links; `timeout` bounds the connect, in seconds.
  std::shared_ptr<ble::Client> client_for(const std::string& address, double timeout = 5.0) {
    return backend->make_client(
        ble::Device{address, std::nullopt, device_path(address)},
        [this] { events.push_back("callback"); }, timeout);
  }

  // Runs one operation of the client to its end; its error text, "" when none.
  std::string wait(const std::function<void(ble::Done)>& start) {
    // Same pattern as scan(): the operation must not complete inside `start`, then the loop runs
    // until its Done fires; a never-completing operation fails the EXPECT and returns "".
    bool finished = false;
    std::string error;
    start([&](std::exception_ptr e) {
      error = text_of(e);
      finished = true;
    });
    EXPECT_FALSE(finished) << "completed inside the call";
    EXPECT_TRUE(run_until([&] { return finished; }));
    return error;
  }

  // Connects and returns its error text, "" when the link came up.
  std::string connect(ble::Client& client) {
    return wait([&](ble::Done done) { client.connect(std::move(done)); });
  }

  // `response` false writes without response, which the peer logs as "command"; true logs as
  // "request", as the expected JSON of the first client test shows.
  std::string write(ble::Client& client, std::vector<std::uint8_t> data, bool response = false) {
    return wait([&](ble::Done done) {
      client.write_gatt_char(TX, std::move(data), response, std::move(done));
    });
  }

  // Adds a connectable device named "UFO-TW" at RSSI -50, with the extra peer options appended,
  // for example {"--never-resolve"}.
  std::string add_toy(std::vector<std::string> options = {}, const std::string& address = TOY) {
    std::vector<std::string> args{"add-device", "--address", address, "--name",
                                  "UFO-TW",     "--rssi",    "-50",   "--toy"};
    args.insert(args.end(), options.begin(), options.end());
    return peer.run(args);
  }

  // What a client holds behind it (its link state, timers, the registration
  // for the service's signals), to see it let go.
  static std::weak_ptr<const void> core_of(const ble::Client& client) {
    // The reference cast throws std::bad_cast if the client is not a BluezClient; the returned
    // weak_ptr lets tests watch the core expire without keeping it alive.
    return dynamic_cast<const ble::bluez::BluezClient&>(client).core();
  }

  // True once `core` is gone; the client must have gone first.
  bool released(const std::weak_ptr<const void>& core) {
    // Runs the loop for up to 3 s because the core can be freed by handlers still queued after the
    // client is dropped.
    return run_until([&] { return core.expired(); }, 3000ms);
  }

  // The unique name of this process's one bus connection, the backend's
  // (open once it has scanned or connected).
  std::string own_bus_name() const {
    // The peer lists this pid's bus connections as a JSON list; a comma means more than one and
    // fewer than 4 characters means an empty list, both failures here.
    const std::string names = peer.run({"connections", std::to_string(getpid())});
    if (names.size() < 4 || names.find(',') != std::string::npos) {
      ADD_FAILURE() << "not one connection: " << names;
      return "";
    }
    // Strips the two leading and two trailing characters: `[":1.7"]` has size 8, so substr(2, 4)
    // gives ":1.7".
    return names.substr(2, names.size() - 4);  // ["NAME"]
  }

  // The mock has logged a line that ends with `text`.
  bool mock_log_has(const std::string& text) const {
    // Reopened on every call, so lines the mock wrote since the last check are seen; the file
    // lives in the peer's directory.
    std::ifstream log(peer.dir() + "/mock.log");
    for (std::string line; std::getline(log, line);) {
      // The size check comes first because compare with a start beyond the line's end would throw
      // std::out_of_range.
      if (line.size() >= text.size() &&
          line.compare(line.size() - text.size(), text.size(), text) == 0) {
        return true;
      }
    }
    return false;
  }

  // Declared before bus, so the peer exists and has an address when the bus is built from it.
  test_support::BluezPeer peer;
  // Decides the bus the backend's connection goes to: ScanErrorTest points it at a missing socket
  // and expects "cannot connect to the system bus".
  test_support::SystemBus bus{peer.address()};
  // One "callback" per link loss reported by a client; one disconnect test also adds "done" to
  // check the order.
  std::vector<std::string> events;
};

// --------------------------------------------------------------------- scan

TEST_F(BluezBackendTest, ScanReportsWhatItHeardWithBluezNamesMapped) {
  // Known before the scan: one never heard again, one that advertises again.
  peer.run(
      {"add-device", "--address", "AA:00:00:00:00:01", "--name", "UFO-STALE", "--rssi", "-40"});
  // Known before the scan and heard again below via set-rssi, so it must appear, with its cached
  // name and the new strength; the first device, at -40, is never heard again and must be absent.
  peer.run({"add-device", "--address", "AA:00:00:00:00:02", "--name", "Cached", "--rssi", "-90"});

  // Device 03 is added then strengthened to -45; 04 has no name, so its name stays empty; 05 has
  // an alias but no RSSI; 06 comes from another sender and must not appear.
  DuringScan during(peer, {
                              "add-device --address AA:00:00:00:00:03 --name UFO-TW --rssi -50",
                              "add-device --address AA:00:00:00:00:04 --rssi -70",
                              "add-device --address AA:00:00:00:00:05 --name UFO-TW "
                              "--alias 'Living room'",
                              "set-rssi AA:00:00:00:00:02 -60",
                              "set-rssi AA:00:00:00:00:03 -45",
                              "spoof-device --address AA:00:00:00:00:06 --name UFO-FAKE --rssi -10",
                          });
  // 1.5 s leaves time for the whole batch to run inside the discovery.
  auto outcome = scan(1.5);
  // Checked first so that a failed batch is reported as such, not as a wrong scan result.
  ASSERT_EQ(during.finish(), "");

  ASSERT_EQ(outcome.error, "");
  struct Expected {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> local_name;
    std::optional<int> rssi;
  };
  // Listed in the order each device is first heard during this scan, which is the order of the
  // batch commands: 02 comes last because its set-rssi follows the three adds.
  const std::vector<Expected> expected{
      {"AA:00:00:00:00:03", "UFO-TW", "UFO-TW", -45},          // latest RSSI
      {"AA:00:00:00:00:04", std::nullopt, std::nullopt, -70},  // alias made up from the address
      {"AA:00:00:00:00:05", "Living room", "UFO-TW", std::nullopt},
      {"AA:00:00:00:00:02", "Cached", "Cached", -60},  // cached, heard again
  };
  // Four entries: the never-heard cached device and the spoofed one are both left out.
  ASSERT_EQ(outcome.found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].address);
    const auto& entry = outcome.found[i];
    EXPECT_EQ(entry.device.address, expected[i].address);
    EXPECT_EQ(entry.device.name, expected[i].name);
    // Each handle is the device's object path, built by device_path.
    EXPECT_EQ(entry.device.handle, device_path(expected[i].address));
    EXPECT_EQ(entry.adv.local_name, expected[i].local_name);
    EXPECT_EQ(entry.adv.rssi, expected[i].rssi);
  }
}

// BlueZ forgets every strength when a discovery ends, and may say so before
// or after it answers StopDiscovery: the scan reports what it heard either way.
class ForgottenStrengthTest : public BluezBackendTest,
                              public ::testing::WithParamInterface<const char*> {};

// The peer drops the strengths either before or after it replies to StopDiscovery; both orders
// must yield the strengths heard during the scan.
TEST_P(ForgottenStrengthTest, ScanKeepsTheStrengthLastHeard) {
  peer.run({"forget-rssi-on-stop", GetParam()});
  DuringScan during(peer, {
                              "add-device --address AA:00:00:00:00:01 --name UFO-TW --rssi -60",
                              "add-device --address AA:00:00:00:00:02 --name UFO-TW --rssi -75",
                              "set-rssi AA:00:00:00:00:02 -45",
                          });
  // No DuringScan timing issue: the batch waits for discovery, so all three commands land inside
  // this 1 s scan.
  auto outcome = scan(1.0);
  ASSERT_EQ(during.finish(), "");
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.found.size(), 2u);
  EXPECT_EQ(outcome.found[0].device.address, "AA:00:00:00:00:01");
  // -60 is the strength the add-device advertised; nothing changed it afterwards.
  EXPECT_EQ(outcome.found[0].adv.rssi, -60);
  EXPECT_EQ(outcome.found[1].device.address, "AA:00:00:00:00:02");
  // Device 02 was added at -75 and then heard at -45; the later value must win.
  EXPECT_EQ(outcome.found[1].adv.rssi, -45) << "the last advertisement heard";
  // The service did forget them (the test would show nothing otherwise).
  EXPECT_EQ(peer.run({"rssi", "AA:00:00:00:00:02"}), "null");
}

// Gives each case a readable name instead of an index; gtest names must be alphanumeric, hence the
// mapping.
INSTANTIATE_TEST_SUITE_P(Orders, ForgottenStrengthTest, ::testing::Values("before", "after"),
                         [](const auto& info) {
                           return std::string(info.param) == "before" ? "InvalidatedBeforeTheReply"
                                                                      : "InvalidatedAfterTheReply";
                         });

// A signal that another peer sends to the backend's connection alone, which
// the bus daemon delivers whatever the connection's matches say, is not taken
// for org.bluez's. It comes after a real advertisement, which the scan hears.
struct SpoofedScanCase {
  // Shown by PrintTo in failure messages and used as the case name.
  const char* label;
  // The batch appends "--to" and the backend's own bus name, so the signal is sent to that
  // connection alone.
  std::string command;  // the peer's, sent to the backend's connection
};

// Without it gtest would print the struct's raw bytes in failure messages.
void PrintTo(const SpoofedScanCase& c, std::ostream* out) { *out << c.label; }

class SpoofedScanTest : public BluezBackendTest,
                        public ::testing::WithParamInterface<SpoofedScanCase> {};

// The spoofed signal is unicast to the backend's connection, which the daemon delivers regardless
// of match rules, so only a sender check can reject it.
TEST_P(SpoofedScanTest, ScanHearsOnlyBluez) {
  // Known before the scan: one that advertises again, one never heard again.
  peer.run({"add-device", "--address", "AA:00:00:00:00:01", "--name", "UFO-TW", "--rssi", "-80"});
  // Known but never heard by a real advertisement, so the KnownDeviceHeard spoof is the only thing
  // that could make it appear.
  peer.run({"add-device", "--address", "AA:00:00:00:00:02", "--name", "UFO-TW", "--rssi", "-90"});
  // The first scan opens the connection that the signals are sent to.
  ASSERT_EQ(scan(0.1).error, "");
  // Read after the first scan because the name only exists once the backend has connected.
  const std::string to = own_bus_name();
  ASSERT_NE(to, "");

  // The spoof goes last, so that it would win if it were trusted.
  DuringScan during(peer, {"set-rssi AA:00:00:00:00:01 -60", GetParam().command + " --to " + to});
  // The spoof comes after the real set-rssi in the batch, so an accepted spoof would overwrite or
  // add a result.
  auto outcome = scan(1.5);
  ASSERT_EQ(during.finish(), "");
  ASSERT_EQ(outcome.error, "");
  // Only device 01 may appear; a second entry means the spoof was accepted.
  ASSERT_EQ(outcome.found.size(), 1u) << "a spoofed signal was taken for org.bluez's";
  EXPECT_EQ(outcome.found[0].device.address, "AA:00:00:00:00:01");
  // -60 is the real update; StrengthOfAHeardDevice would otherwise give -10.
  EXPECT_EQ(outcome.found[0].adv.rssi, -60);
}

// Each case spoofs a different signal: a new device, a heard strength for a silent device, and a
// stronger strength for the one really heard.
INSTANTIATE_TEST_SUITE_P(
    Unicast, SpoofedScanTest,
    ::testing::Values(
        SpoofedScanCase{"NewDevice",
                        "spoof-device --address AA:00:00:00:00:06 --name UFO-FAKE --rssi -10"},
        SpoofedScanCase{"KnownDeviceHeard", "spoof-set-rssi AA:00:00:00:00:02 -20"},
        SpoofedScanCase{"StrengthOfAHeardDevice", "spoof-set-rssi AA:00:00:00:00:01 -10"}),
    [](const auto& info) { return std::string(info.param.label); });

// The scan must not end early because the device it was looking for was heard.
TEST_F(BluezBackendTest, ScanLastsTheWholeTimeoutEvenWhenTheToyIsThere) {
  add_toy();
  // The toy is heard again during the scan, so it appears in the result.
  DuringScan during(peer, {std::string("set-rssi ") + TOY + " -40"});
  auto outcome = scan(0.5);
  ASSERT_EQ(during.finish(), "");
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.found.size(), 1u);
  // At least the full 0.5 s; the 10 s ceiling only catches a scan that ran far too long.
  EXPECT_GE(outcome.seconds, 0.5);
  EXPECT_LT(outcome.seconds, 10.0);
}

// Checks that a finished scan leaves nothing behind that stops the next one from hearing new
// strengths.
TEST_F(BluezBackendTest, ScansOneAfterAnotherOnTheSameBus) {
  add_toy();
  // A short first scan; the second must then hear the -30 update.
  EXPECT_EQ(scan(0.2).error, "");
  DuringScan during(peer, {std::string("set-rssi ") + TOY + " -30"});
  auto second = scan(1.0);
  ASSERT_EQ(during.finish(), "");
  ASSERT_EQ(second.error, "");
  ASSERT_EQ(second.found.size(), 1u);
  EXPECT_EQ(second.found[0].adv.rssi, -30);
}

// A scan started while another runs fails at once; the first must still complete without error.
TEST_F(BluezBackendTest, SecondScanWhileOneRunsFails) {
  bool first_done = false;
  // Captures first_done by reference; the run_until below keeps it alive until this callback runs.
  backend->scan(0.5, [&](std::exception_ptr error, ble::ScanResult) {
    EXPECT_EQ(text_of(error), "");
    first_done = true;
  });
  // Uses the helper, which also runs the loop until the second scan's callback fires.
  auto second = scan(0.1);
  // The failure's text names the cause, checked by substring.
  EXPECT_THAT(second.error, HasSubstr("already running"));
  // The first scan's callback runs after the rejected second one.
  EXPECT_TRUE(run_until([&] { return first_done; }));
}

// A scan that its caller ends leaves no discovery running, whether or not
// it had been asked for yet, and the next scan runs.
class EndedScanTest : public BluezBackendTest, public ::testing::WithParamInterface<bool> {};

// true ends the scan after the mock logged StartDiscovery; false ends it before the loop has run
// at all, so discovery was never asked for.
TEST_P(EndedScanTest, EndsAtOnceAndStopsItsDiscovery) {
  const bool discovering = GetParam();
  add_toy();
  bool finished = false;
  std::string error;
  // 60 s, so only end_scan can make it finish within the 3 s wait below.
  backend->scan(60.0, [&](std::exception_ptr e, ble::ScanResult) {
    error = text_of(e);
    finished = true;
  });
  if (discovering) {
    ASSERT_TRUE(run_until([&] { return mock_log_has("StartDiscovery"); }));
  }
  // Called with one scan in progress; its callback must run with the error text below.
  backend->end_scan();
  ASSERT_TRUE(run_until([&] { return finished; }, 3000ms));
  // The callback reports an ended scan as a failure with this text, not as an empty success.
  EXPECT_EQ(error, "the scan was ended");
  if (discovering) {
    // A discovery that was started must be stopped.
    EXPECT_TRUE(run_until([&] { return mock_log_has("StopDiscovery"); }));
  } else {
    // Gives any delayed StartDiscovery 300 ms to show up in the log before asserting there was
    // none.
    run_for(300ms);
    EXPECT_FALSE(mock_log_has("StartDiscovery"));
  }
  // A second call with no scan running must do nothing that breaks the next scan below.
  backend->end_scan();  // nothing left to end

  // Proves the ended scan left the backend able to scan and hear again.
  DuringScan during(peer, {std::string("set-rssi ") + TOY + " -30"});
  auto next = scan(1.0);
  ASSERT_EQ(during.finish(), "");
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(next.found.size(), 1u);
}

// true runs after StartDiscovery, false before any discovery is asked for.
INSTANTIATE_TEST_SUITE_P(Moments, EndedScanTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "WhileDiscovering" : "BeforeDiscoveryIsAsked";
});

// One scan failure and the text the error must contain.
struct ScanErrorCase {
  const char* label;
  // Which peer to start; no value means no bus at all.
  std::optional<test_support::BluezPeer::Kind> peer;  // none: no bus at all
  // A substring of the expected error.
  const char* text;
};

// Prints the label in failure messages instead of raw bytes.
void PrintTo(const ScanErrorCase& c, std::ostream* out) { *out << c.label; }

// Built on LoopFixture, not BluezBackendTest, so each case can start its own kind of peer or none.
class ScanErrorTest : public LoopFixture, public ::testing::WithParamInterface<ScanErrorCase> {};

// The bus is set up here, after the fixture built the backend; it connects only when it scans.
TEST_P(ScanErrorTest, FailsWithAClearText) {
  std::unique_ptr<test_support::BluezPeer> peer;
  // No socket exists at this path, so the connection attempt fails.
  std::string address = "unix:path=/nonexistent/system_bus_socket";
  if (GetParam().peer) {
    // Each Kind starts a peer missing one piece: the service, the adapter, the power, or more than
    // one match rule.
    peer = std::make_unique<test_support::BluezPeer>(*GetParam().peer);
    address = peer->address();
  }
  // Local to the test body, so it is destroyed before the fixture's backend.
  test_support::SystemBus bus(address);
  // A short scan: each case must fail before any discovery would end.
  auto outcome = scan(0.2);
  EXPECT_THAT(outcome.error, HasSubstr(GetParam().text));
  // No devices are reported alongside an error.
  EXPECT_TRUE(outcome.found.empty());
}

// The last text ends with ": " because the service's own reason follows it.
INSTANTIATE_TEST_SUITE_P(
    Causes, ScanErrorTest,
    ::testing::Values(ScanErrorCase{"NoBus", std::nullopt, "cannot connect to the system bus"},
                      ScanErrorCase{"NoBluez", test_support::BluezPeer::Kind::no_bluez,
                                    "Bluetooth service (org.bluez) is not running"},
                      ScanErrorCase{"NoAdapter", test_support::BluezPeer::Kind::no_adapter,
                                    "no Bluetooth adapter"},
                      ScanErrorCase{"PoweredOff", test_support::BluezPeer::Kind::powered_off,
                                    "adapter hci0 is powered off"},
                      ScanErrorCase{"SubscriptionRefused",
                                    test_support::BluezPeer::Kind::one_match_rule,
                                    "cannot subscribe to the signals of org.bluez: "}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------------- client

TEST_F(BluezBackendTest, WritesReachTheCharacteristicAsCommandsOrRequests) {
  // Checks both write kinds arrive as sent.
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  // Without response: the peer logs it with type "command".
  EXPECT_EQ(write(*client, {0x05, 0x28, 0x28}), "");
  // With response: logged with type "request".
  EXPECT_EQ(write(*client, {0x05, 0xB2, 0x64}, true), "");
  // The peer logs each write's bytes in decimal with its type, in order of arrival.
  EXPECT_EQ(peer.run({"writes", TOY}),
            "[{\"data\": [5, 40, 40], \"options\": {\"type\": \"command\"}}, "
            "{\"data\": [5, 178, 100], \"options\": {\"type\": \"request\"}}]");
  // No link was lost, so no callback ran.
  EXPECT_TRUE(events.empty());
}

// The services are resolved while Connect runs, after it has answered, or
// were before it began (and then nothing is announced).
struct ServicesCase {
  // Names the case.
  const char* label;
  // add-device options that set when the services are resolved.
  std::vector<std::string> options;
};

void PrintTo(const ServicesCase& c, std::ostream* out) { *out << c.label; }

// Each case sets a different moment for service resolution.
class ServicesTest : public BluezBackendTest, public ::testing::WithParamInterface<ServicesCase> {};

// The connect must return only after the services are resolved, so the write that follows
// succeeds.
TEST_P(ServicesTest, ConnectWaitsForTheServicesToBeResolved) {
  add_toy(GetParam().options);
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "");
  // Only Connect was called, so the link made is still up.
  EXPECT_EQ(peer.run({"calls", TOY}), "[\"Connect\"]");
}

// Default resolves during Connect; "--resolve-delay 0.3" resolves 0.3 s after it answers;
// "--connected" means the device was linked before the test.
INSTANTIATE_TEST_SUITE_P(Moments, ServicesTest,
                         ::testing::Values(ServicesCase{"DuringConnect", {}},
                                           ServicesCase{"AfterConnect", {"--resolve-delay", "0.3"}},
                                           ServicesCase{"BeforeConnect", {"--connected"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// A connect that is still waiting for the services, ended by something else.
enum class Ending {
  // The order is used below: endings before service_stopped leave the service and the device
  // object up, so the test can check that Disconnect was sent.
  disconnect,
  client_dropped,
  link_dropped,
  service_stopped,  // the bus and the service
  bluez_stopped,    // the service alone; the bus stays up
  bluez_restarted,
  device_removed,
};

// One way a pending connect is ended, and its failure text.
struct EndingCase {
  const char* label;
  // Which ending the test triggers.
  Ending ending;
  // The connect's failure text, checked exactly.
  const char* text;  // the connect's failure
};

// Prints the label in failure messages.
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.label; }

// Each case ends a connect stuck waiting for services that "--never-resolve" keeps from ever being
// resolved.
class EndedConnectTest : public BluezBackendTest,
                         public ::testing::WithParamInterface<EndingCase> {};

// The connect must fail with the cause, take down the link it made, report no link loss and let
// its client's core go.
TEST_P(EndedConnectTest, FailsWithTheCauseAndLeavesNoLinkBehind) {
  // Services never resolve, so the connect waits until something ends it.
  add_toy({"--never-resolve"});
  // 60 s keeps the connect's own timeout out of the test.
  auto client = client_for(TOY, 60.0);  // far beyond the test: no timeout meddles
  // Taken before the client may be reset, to watch whether anything still holds the core.
  const auto core = core_of(*client);
  std::vector<std::string> order;
  // Records the outcome in `order`, so the test can see which callback ran first.
  client->connect([&](std::exception_ptr e) { order.push_back("connect: " + text_of(e)); });
  // The client asks for the link state once Connect has answered. The mock
  // answers in order, so once it has answered a later query too, whatever it
  // does next reaches the client after that answer.
  const std::string asked = "GetAll " + device_path(TOY) + " org.bluez.Device1";
  // The mock logs this query once Connect has answered; waiting for it makes the ending land after
  // that answer has reached the client.
  ASSERT_TRUE(run_until([&] { return mock_log_has(asked); }));
  // Only Connect so far: nothing has been torn down yet.
  EXPECT_EQ(peer.run({"calls", TOY}), "[\"Connect\"]");
  // The connect is still pending.
  ASSERT_TRUE(order.empty());

  // The exact line the connect's callback must record.
  const auto failed = std::string("connect: ") + GetParam().text;
  // Ends the pending connect the way the case names.
  switch (GetParam().ending) {
    // The disconnect ends the pending connect; its own Done runs second, once the link is down.
    case Ending::disconnect:
      // The connect fails first; the disconnect completes once the link the
      // attempt made is down.
      client->disconnect(
          [&](std::exception_ptr e) { order.push_back("disconnect: " + text_of(e)); });
      // Waits for both callbacks.
      EXPECT_TRUE(run_until([&] { return order.size() == 2; }));
      EXPECT_THAT(order, ElementsAre(failed, "disconnect: "));
      break;
    // Dropping the last reference must end the connect with "the client was closed".
    case Ending::client_dropped: client.reset(); break;
    case Ending::link_dropped: peer.run({"drop-link", TOY}); break;
    case Ending::service_stopped:
      // Runs the peer script's "stop" in the peer's directory, which stops the bus and the
      // service.
      test_support::run_python({test_support::bluez_peer_script(), "stop", peer.dir()});
      break;
    case Ending::bluez_stopped: peer.run({"stop-bluez"}); break;
    case Ending::bluez_restarted: peer.run({"restart-bluez"}); break;
    case Ending::device_removed: peer.run({"remove-device", TOY}); break;
  }
  // Waits for the connect's callback.
  EXPECT_TRUE(run_until([&] { return !order.empty(); }));
  // The connect's failure is always the first entry recorded.
  EXPECT_EQ(order.front(), failed);
  // The device object is still there to ask.
  if (GetParam().ending < Ending::service_stopped) {
    // The backend must send Disconnect for the link the attempt made.
    EXPECT_TRUE(run_until([&] {
      return peer.run({"calls", TOY}) == "[\"Connect\", \"Disconnect\"]";
    }));
  }
  // Gives any late link-loss signal 200 ms to show up.
  run_for(200ms);
  // A pending connect never reports a link loss.
  EXPECT_TRUE(events.empty()) << "no link was up, so none went down";
  // Null in the client_dropped case.
  if (client) {
    // Writes after a failed connect fail at once with this text.
    EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "not connected");
    client.reset();
  }
  // The core must expire once the client is gone; nothing left from the attempt may keep it.
  EXPECT_TRUE(released(core)) << "the ended connect still holds the client's state";
}

// Stopping, restarting or removing the service all give the same text; a removed device gives its
// own.
INSTANTIATE_TEST_SUITE_P(
    Causes, EndedConnectTest,
    ::testing::Values(EndingCase{"Disconnect", Ending::disconnect, "disconnected while connecting"},
                      EndingCase{"ClientDropped", Ending::client_dropped, "the client was closed"},
                      EndingCase{"LinkDropped", Ending::link_dropped,
                                 "the device disconnected while connecting"},
                      EndingCase{"ServiceStopped", Ending::service_stopped,
                                 "the Bluetooth service (org.bluez) went away"},
                      EndingCase{"BluezStopped", Ending::bluez_stopped,
                                 "the Bluetooth service (org.bluez) went away"},
                      EndingCase{"BluezRestarted", Ending::bluez_restarted,
                                 "the Bluetooth service (org.bluez) went away"},
                      EndingCase{"DeviceRemoved", Ending::device_removed, "the device went away"}),
    [](const auto& info) { return std::string(info.param.label); });

// The connect finds services without the TX characteristic.
TEST_F(BluezBackendTest, ConnectFailsWithoutTheCharacteristicAndTakesTheLinkDown) {
  // "--without-tx" adds the device without the characteristic.
  add_toy({"--without-tx"});
  auto client = client_for(TOY);
  // The error names the missing UUID.
  EXPECT_THAT(connect(*client), HasSubstr(TX));
  // The link made by Connect must be taken down.
  EXPECT_TRUE(run_until([&] {
    return peer.run({"calls", TOY}) == "[\"Connect\", \"Disconnect\"]";
  }));
  // The link counts as down, so writes fail.
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "not connected");
  // No link-loss callback for a link that never counted as up.
  EXPECT_TRUE(events.empty());
}

// A 0.5 s timeout against services that never resolve.
TEST_F(BluezBackendTest, ConnectIsBoundedByItsTimeout) {
  add_toy({"--never-resolve"});
  auto client = client_for(TOY, 0.5);
  const auto core = core_of(*client);
  const auto start = std::chrono::steady_clock::now();
  // The connect fails with a timeout text.
  EXPECT_THAT(connect(*client), HasSubstr("timed out"));
  // Not before the stated 0.5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // The timeout also takes down the link Connect made.
  EXPECT_TRUE(run_until([&] {
    return peer.run({"calls", TOY}) == "[\"Connect\", \"Disconnect\"]";
  }));
  EXPECT_TRUE(events.empty());
  // Dropping the client must free the core; the failed connect holds nothing.
  client.reset();
  EXPECT_TRUE(released(core));
}

// The service answers Connect, and makes the link, only after the connect
// has ended (and has sent its Disconnect): that link is taken down too.
enum class LateEnding { deadline, disconnect, client_dropped };

// One way the connect ends before its delayed reply, and its failure text.
struct LateCase {
  const char* label;
  // Which ending the test triggers.
  LateEnding ending;
  // The connect's failure text, checked exactly.
  const char* text;  // the connect's failure
};

// Prints the label in failure messages.
void PrintTo(const LateCase& c, std::ostream* out) { *out << c.label; }

class LateConnectReplyTest : public BluezBackendTest,
                             public ::testing::WithParamInterface<LateCase> {};

// The peer holds its reply to Connect for 3 s.
TEST_P(LateConnectReplyTest, LeavesNoLinkAndHoldsNothingMeanwhile) {
  add_toy({"--connect-reply-delay", "3"});
  // Only the deadline case uses a short timeout, so it ends at 0.5 s; the others end the connect
  // themselves.
  const bool by_deadline = GetParam().ending == LateEnding::deadline;
  auto client = client_for(TOY, by_deadline ? 0.5 : 60.0);
  const auto core = core_of(*client);
  std::vector<std::string> order;
  client->connect([&](std::exception_ptr e) { order.push_back("connect: " + text_of(e)); });
  // The mock logs this when the Connect arrives, 3 s before the reply; the ending then falls
  // inside that gap.
  ASSERT_TRUE(run_until([&] { return mock_log_has("Connect (answered after 3 s)"); }));

  // The deadline case just waits for the 0.5 s timeout.
  switch (GetParam().ending) {
    case LateEnding::deadline: break;
    case LateEnding::disconnect:
      client->disconnect(
          [&](std::exception_ptr e) { order.push_back("disconnect: " + text_of(e)); });
      break;
    case LateEnding::client_dropped: client.reset(); break;
  }
  const auto failed = std::string("connect: ") + GetParam().text;
  // A disconnect has its own Done, which runs after the connect's failure.
  if (GetParam().ending == LateEnding::disconnect) {
    EXPECT_TRUE(run_until([&] { return order.size() == 2; }));
    EXPECT_THAT(order, ElementsAre(failed, "disconnect: "));
  } else {
    EXPECT_TRUE(run_until([&] { return !order.empty(); }));
    // Only the connect's failure; nothing else ran.
    EXPECT_THAT(order, ElementsAre(failed));
  }
  // A no-op when already reset; after it, the core must expire while Connect is still unanswered.
  client.reset();
  EXPECT_TRUE(released(core)) << "the unanswered Connect holds the client's state";
  // If the reply had already come, the check above proved nothing about the pending call.
  EXPECT_FALSE(mock_log_has("Connect answered")) << "the test came too late to show anything";

  // The late reply arrives; the default 15 s covers the 3 s delay.
  ASSERT_TRUE(run_until([&] { return mock_log_has("Connect answered"); }));
  // Two Disconnects: one when the connect ended, one for the link the late reply made.
  EXPECT_TRUE(run_until([&] {
    return peer.run({"calls", TOY}) == "[\"Connect\", \"Disconnect\", \"Disconnect\"]";
  }));
  // The late link is down.
  EXPECT_EQ(peer.run({"connected", TOY}), "false");
  // The late link was never reported, so no loss is either.
  EXPECT_TRUE(events.empty()) << "no link was ever reported up";
}

// The deadline case's text includes the 0.5 s timeout.
INSTANTIATE_TEST_SUITE_P(Endings, LateConnectReplyTest,
                         ::testing::Values(LateCase{"Deadline", LateEnding::deadline,
                                                    "connect timed out after 0.5 s"},
                                           LateCase{"Disconnect", LateEnding::disconnect,
                                                    "disconnected while connecting"},
                                           LateCase{"ClientDropped", LateEnding::client_dropped,
                                                    "the client was closed"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Connect is answered with a service error name.
TEST_F(BluezBackendTest, ConnectErrorCarriesTheServiceText) {
  add_toy({"--connect-error", "le-connection-abort-by-local"});
  auto client = client_for(TOY);
  // The error text is the service's error name, unchanged.
  EXPECT_EQ(connect(*client), "le-connection-abort-by-local");
  // No Disconnect: a refused Connect made no link.
  EXPECT_EQ(peer.run({"calls", TOY}), "[\"Connect\"]");
}

// Connect has answered, but the device's properties say the link is not up,
// and nothing more will be announced: the connect fails then, not at its
// timeout, and takes down whatever the service made.
TEST_F(BluezBackendTest, ConnectFailsAtOnceWhenTheDeviceIsNotConnectedAfterConnect) {
  // The peer answers Connect but the device stays not connected.
  add_toy({"--connect-without-link"});
  // The 10 s timeout is far beyond the 3 s ceiling below.
  auto client = client_for(TOY, 10.0);
  const auto start = std::chrono::steady_clock::now();
  // Fails with the disconnect text as soon as the properties are read.
  EXPECT_EQ(connect(*client), "the device disconnected while connecting");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "it waited for the timeout";
  // Whatever the service made is taken down.
  EXPECT_TRUE(run_until([&] {
    return peer.run({"calls", TOY}) == "[\"Connect\", \"Disconnect\"]";
  }));
  // The peer's device is not connected afterwards.
  EXPECT_EQ(peer.run({"connected", TOY}), "false");
  // Writes fail on the link that never came up.
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "not connected");
  EXPECT_TRUE(events.empty());
}

// A link-loss signal from another sender is ignored; the real one gives exactly one callback.
TEST_F(BluezBackendTest, RemoteLinkLossCallsBackOnceAndOnlyFromBluez) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");

  // The spoofed signal must change nothing.
  peer.run({"spoof-drop-link", TOY});
  run_for(300ms);
  EXPECT_TRUE(events.empty()) << "a signal from another sender was trusted";

  // The real signal from the service.
  peer.run({"drop-link", TOY});
  EXPECT_TRUE(run_until([&] { return !events.empty(); }));
  run_for(300ms);
  // Still one callback after 300 ms more: no repeat for the same loss.
  EXPECT_THAT(events, ElementsAre("callback"));
  // The lost link refuses writes.
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "not connected");
}

// A signal that another peer sends to the backend's connection alone, which
// the bus daemon delivers whatever the connection's matches say, ends no
// link; the same news from org.bluez does.
struct SpoofedLinkCase {
  // Shown in failure messages and used as the case name.
  const char* label;
  // The peer command; "--to" and the backend's bus name are appended.
  std::vector<std::string> command;  // the peer's
};

void PrintTo(const SpoofedLinkCase& c, std::ostream* out) { *out << c.label; }

// Each case spoofs a different reason a link could end.
class SpoofedLinkTest : public BluezBackendTest,
                        public ::testing::WithParamInterface<SpoofedLinkCase> {};

// Spoofed signals must leave the link up and writable; the real loss still calls back once.
TEST_P(SpoofedLinkTest, LinkStaysUpUntilBluezEndsIt) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  // Read after the connect, which opens the backend's connection.
  const std::string to = own_bus_name();
  ASSERT_NE(to, "");

  auto command = GetParam().command;
  // Sends the spoof to the backend's connection alone.
  command.insert(command.end(), {"--to", to});
  peer.run(command);
  // 500 ms for a wrongly accepted signal to show.
  run_for(500ms);
  EXPECT_TRUE(events.empty()) << "a signal from another sender was trusted";
  // The link still writes.
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "");

  // The real loss.
  peer.run({"drop-link", TOY});
  EXPECT_TRUE(run_until([&] { return !events.empty(); }));
  EXPECT_THAT(events, ElementsAre("callback"));
}

// Each case spoofs a loss signal: not connected, a removed device, or the service losing its bus
// name.
INSTANTIATE_TEST_SUITE_P(
    Unicast, SpoofedLinkTest,
    ::testing::Values(SpoofedLinkCase{"ConnectedFalse", {"spoof-drop-link", TOY}},
                      SpoofedLinkCase{"DeviceRemoved", {"spoof-remove-device", TOY}},
                      SpoofedLinkCase{"BluezLostItsOwner", {"spoof-bluez-gone"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Whether the service announces the link's end before or after answering Disconnect, the callback
// runs before Disconnect completes.
TEST_F(BluezBackendTest, DisconnectCallsBackBeforeItCompletesWhicheverComesFirst) {
  struct Case {
    const char* address;
    // "0.3" announces the end 0.3 s after the answer.
    const char* signal_delay;  // 0: the link's end is announced before the answer
  };
  // Each case uses its own address, since the peer keeps the first case's device.
  for (const Case& c : {Case{"AA:BB:CC:DD:EE:01", "0"}, Case{"AA:BB:CC:DD:EE:02", "0.3"}}) {
    SCOPED_TRACE(c.signal_delay);
    // Each case starts with an empty log.
    events.clear();
    add_toy({"--disconnect-signal-delay", c.signal_delay}, c.address);
    auto client = client_for(c.address);
    ASSERT_EQ(connect(*client), "");
    EXPECT_EQ(wait([&](ble::Done done) {
                // Records "done" just before passing the result on, so events show the order.
                client->disconnect([this, done = std::move(done)](std::exception_ptr e) {
                  events.push_back("done");
                  done(e);
                });
              }),
              "");
    // Longer than the 0.3 s delay, so a late announcement would have shown.
    run_for(600ms);  // the late announcement, if any, adds nothing
    // Exactly one callback, before "done".
    EXPECT_THAT(events, ElementsAre("callback", "done"));
  }
}

// A disconnect without a link completes with no error and no calls to the service.
TEST_F(BluezBackendTest, DisconnectWithoutALinkJustCompletes) {
  add_toy();
  auto client = client_for(TOY);
  EXPECT_EQ(wait([&](ble::Done done) { client->disconnect(std::move(done)); }), "");
  EXPECT_TRUE(events.empty());
  // Neither Connect nor Disconnect was sent.
  EXPECT_EQ(peer.run({"calls", TOY}), "[]");
}

// The same client connects twice; each link's loss calls back once.
TEST_F(BluezBackendTest, ReconnectsAfterADisconnectAndCallsBackPerLink) {
  add_toy();
  auto client = client_for(TOY);
  for (int link = 0; link < 2; ++link) {
    ASSERT_EQ(connect(*client), "");
    EXPECT_EQ(write(*client, {0x05, 0x01, 0x01}), "");
    // The callback runs during each disconnect.
    EXPECT_EQ(wait([&](ble::Done done) { client->disconnect(std::move(done)); }), "");
  }
  run_for(200ms);
  // One callback per link.
  EXPECT_THAT(events, ElementsAre("callback", "callback"));
}

// A failed write's text is the service's error message.
TEST_F(BluezBackendTest, WriteFailureCarriesTheServiceText) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  // Makes the peer's writes fail with this message.
  peer.run({"fail-writes", TOY, "--message", "Not connected to the toy"});
  EXPECT_EQ(write(*client, {0x05, 0x28, 0x28}), "Not connected to the toy");
}

// A hung write fails after its own 2 s bound while the loop keeps running, and the link stays
// usable.
TEST_F(BluezBackendTest, UnansweredWriteFailsWithinItsBoundAndTheLinkServesOn) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  peer.run({"hang-writes", TOY});

  // sd-bus alone would wait 25 s; the loop runs on meanwhile.
  int turns = 0;
  // Ticks every 100 ms to show the loop runs during the hung write.
  asio::steady_timer tick(loop);
  // Re-arms itself on each tick; it captures by reference, which stays valid because the test body
  // outlives the chain.
  std::function<void()> count = [&] {
    tick.expires_after(100ms);
    tick.async_wait([&](const asio::error_code& ec) {
      // Counts a tick and re-arms; once the timer is cancelled the handler gets an error and the
      // chain ends.
      if (!ec) ++turns, count();
    });
  };
  count();
  const auto start = std::chrono::steady_clock::now();
  // The write-without-response bound is 2 s.
  EXPECT_EQ(write(*client, {0x05, 0x28, 0x28}), "org.bluez did not answer WriteValue within 2 s");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Cancels the pending wait so the chain stops re-arming.
  tick.cancel();
  // Not before the stated 2 s.
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  // 2 s of 100 ms ticks gives about 20 turns; 5 is a floor for slow machines.
  EXPECT_GE(turns, 5) << "the loop stood still during the write";

  // Nothing else broke: the service answers again, and so does the link.
  peer.run({"restore-writes", TOY});
  // After restore-writes, writes complete again on the same link.
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "");
  // The hung write was not recorded; only the first and last writes are.
  EXPECT_EQ(peer.run({"writes", TOY}),
            "[{\"data\": [5, 40, 40], \"options\": {\"type\": \"command\"}}, "
            "{\"data\": [5, 0, 0], \"options\": {\"type\": \"command\"}}]");
  EXPECT_TRUE(events.empty());
  // Disconnect still works and calls back once.
  EXPECT_EQ(wait([&](ble::Done done) { client->disconnect(std::move(done)); }), "");
  EXPECT_THAT(events, ElementsAre("callback"));
}

// Dropping a connected client sends Disconnect, with no link-loss callback.
TEST_F(BluezBackendTest, DroppedClientTakesItsLinkDownWithoutCallingBack) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  client.reset();
  // The service must see the Disconnect.
  EXPECT_TRUE(run_until([&] {
    return peer.run({"calls", TOY}) == "[\"Connect\", \"Disconnect\"]";
  }));
  // 200 ms for a callback that must not come.
  run_for(200ms);
  EXPECT_TRUE(events.empty());
}

// A connect to an address the peer never added fails, whatever the text.
TEST_F(BluezBackendTest, ConnectToADeviceTheServiceDoesNotKnowFails) {
  auto client = client_for(TOY);
  EXPECT_NE(connect(*client), "");
  EXPECT_TRUE(events.empty());
}

// The bus going away ends the link once; later scans fail to connect.
TEST_F(BluezBackendTest, LinkEndsOnceWhenTheBusGoesAwayAndLaterScansFail) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  // Stops the peer's bus and service.
  test_support::run_python({test_support::bluez_peer_script(), "stop", peer.dir()});
  EXPECT_TRUE(run_until([&] { return !events.empty(); }));
  run_for(300ms);
  EXPECT_THAT(events, ElementsAre("callback"));
  // The link counts as down.
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "not connected");
  // A new scan cannot reach the bus.
  EXPECT_THAT(scan(0.1).error, HasSubstr("cannot connect to the system bus"));
}

// The service or the device goes away while the link is up.
struct LostCase {
  // Shown in failure messages and used as the case name.
  const char* label;
  // The peer command; the address is added for "remove-device".
  const char* command;  // the peer's
  // Whether the device is reachable again afterwards.
  bool device_comes_back;
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.label; }

class LostLinkTest : public BluezBackendTest, public ::testing::WithParamInterface<LostCase> {};

// A loss while the link is up calls back once; the same client connects again if the device
// returns.
TEST_P(LostLinkTest, CallsBackOnceAndConnectsAgainWhenTheDeviceIsBack) {
  add_toy();
  auto client = client_for(TOY);
  ASSERT_EQ(connect(*client), "");
  std::vector<std::string> command{GetParam().command};
  // Only remove-device takes the address.
  if (command.front() == "remove-device") command.push_back(TOY);
  peer.run(command);
  EXPECT_TRUE(run_until([&] { return !events.empty(); }));
  run_for(300ms);
  EXPECT_THAT(events, ElementsAre("callback"));
  EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "not connected");

  // The service stays stopped, so a reconnect fails with this text.
  if (!GetParam().device_comes_back) {
    EXPECT_EQ(connect(*client), "the Bluetooth service (org.bluez) is not running");
    return;
  }
  // A restarted service answers from a new connection; it is trusted as the
  // old one was.
  add_toy();
  // The same client connects again to the new device object.
  ASSERT_EQ(connect(*client), "");
  EXPECT_EQ(write(*client, {0x05, 0x01, 0x01}), "");
  // Only the new write; the peer's device is new.
  EXPECT_EQ(peer.run({"writes", TOY}),
            "[{\"data\": [5, 1, 1], \"options\": {\"type\": \"command\"}}]");
  peer.run({"drop-link", TOY});
  // The second link's loss calls back too.
  EXPECT_TRUE(run_until([&] { return events.size() == 2; }));
}

// Only a stopped service keeps the device from coming back.
INSTANTIATE_TEST_SUITE_P(Causes, LostLinkTest,
                         ::testing::Values(LostCase{"BluezStopped", "stop-bluez", false},
                                           LostCase{"BluezRestarted", "restart-bluez", true},
                                           LostCase{"DeviceRemoved", "remove-device", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Each case stops or restarts the service while a scan runs.
class LostScanTest : public BluezBackendTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LostScanTest, ScanFailsWhenTheServiceGoesAwayWhileTheBusStays) {
  DuringScan during(peer, {GetParam()});
  // 10 s so that only the service going away can end it early.
  auto outcome = scan(10.0);
  ASSERT_EQ(during.finish(), "");
  // The scan fails rather than reporting an empty success.
  EXPECT_EQ(outcome.error, "the Bluetooth service (org.bluez) went away during the scan");
  EXPECT_TRUE(outcome.found.empty());
  // An early end, well before the 10 s timeout.
  EXPECT_LT(outcome.seconds, 8.0) << "the scan ran on as if nothing had happened";
}

// Names the cases after the peer command.
INSTANTIATE_TEST_SUITE_P(Causes, LostScanTest, ::testing::Values("stop-bluez", "restart-bluez"),
                         [](const auto& info) {
                           return std::string(info.param) == "stop-bluez" ? "BluezStopped"
                                                                          : "BluezRestarted";
                         });

// The calls without a timeout of their own still end when the service never
// answers them.
class UnansweredCallTest : public BluezBackendTest,
                           public ::testing::WithParamInterface<const char*> {};

// A hung StartDiscovery, StopDiscovery or Disconnect fails after 5 s with this text.
TEST_P(UnansweredCallTest, FailsWithinTheBound) {
  const std::string method = GetParam();
  std::string error;
  std::chrono::steady_clock::duration waited{};
  // Disconnect needs a link first.
  if (method == "Disconnect") {
    add_toy();
    auto client = client_for(TOY);
    ASSERT_EQ(connect(*client), "");
    // The peer never answers this call.
    peer.run({"hang-call", method, "--address", TOY});
    const auto start = std::chrono::steady_clock::now();
    error = wait([&](ble::Done done) { client->disconnect(std::move(done)); });
    waited = std::chrono::steady_clock::now() - start;
    // The link counts as down even though Disconnect was never answered.
    EXPECT_THAT(events, ElementsAre("callback")) << "the link counts as down all the same";
  } else {
    // A hung discovery call blocks the 0.2 s scan until the bound ends it.
    peer.run({"hang-call", method});
    const auto outcome = scan(0.2);
    error = outcome.error;
    // Converts the outcome's seconds to a duration to compare against the bounds.
    waited = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(outcome.seconds));
  }
  // The bound for calls without one of their own is 5 s.
  EXPECT_EQ(error, "org.bluez did not answer " + method + " within 5 s");
  // At least 4 s, which allows some slack around the stated 5 s.
  EXPECT_GE(waited, 4s) << "the bound used is shorter than the one stated";
  // Under 8 s: the call did not wait for a longer default.
  EXPECT_LT(waited, 8s);
}

// The three calls with no bound of their own.
INSTANTIATE_TEST_SUITE_P(Calls, UnansweredCallTest,
                         ::testing::Values("StartDiscovery", "StopDiscovery", "Disconnect"),
                         [](const auto& info) { return std::string(info.param); });

// The calls with a bound of their own: a Connect, which may take up to the
// connect's timeout, and the writes, of which one without response is
// bounded far below the ordinary calls.
enum class BoundedCall { connect, write_command, write_request };

// One bounded call, the device options it needs, and the expected outcome with its time window.
struct BoundCase {
  const char* label;
  // Which call is made.
  BoundedCall call;
  // add-device options.
  std::vector<std::string> device;  // add-device options
  // The call's outcome; "" means success.
  const char* text;                 // the call's outcome
  // The least time the call may take.
  std::chrono::milliseconds at_least;
  // The time the call must finish before.
  std::chrono::milliseconds below;
};

// Prints the label in failure messages.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.label; }

class CallBoundTest : public BluezBackendTest, public ::testing::WithParamInterface<BoundCase> {};

// Each call must end inside its own bound, not the ordinary 5 s one.
TEST_P(CallBoundTest, EndsWithinItsOwnBound) {
  const BoundCase& c = GetParam();
  add_toy(c.device);
  // The connect's timeout, 8 s, is its bound here.
  auto client = client_for(TOY, 8.0);
  // Writes need a link first, then the peer stops answering them.
  if (c.call != BoundedCall::connect) {
    ASSERT_EQ(connect(*client), "");
    peer.run({"hang-writes", TOY});
  }
  const auto start = std::chrono::steady_clock::now();
  // The connect case connects; the write cases write, with response only for write_request.
  const std::string outcome =
      c.call == BoundedCall::connect
          ? connect(*client)
          : write(*client, {0x05, 0x28, 0x28}, c.call == BoundedCall::write_request);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The exact outcome text.
  EXPECT_EQ(outcome, c.text);
  EXPECT_GE(waited, c.at_least);
  EXPECT_LT(waited, c.below);
  // The 6 s connect succeeded, so the link must now write.
  if (c.call == BoundedCall::connect) {
    EXPECT_EQ(write(*client, {0x05, 0x00, 0x00}), "") << "no link after the connect";
  }
}

// A Connect answered after 6 s succeeds within its 8 s; a write without response fails at 2 s; one
// with response at 5 s.
INSTANTIATE_TEST_SUITE_P(Calls, CallBoundTest,
                         ::testing::Values(
                             // Past the ordinary calls' 5 s, within the connect's 8 s.
                             BoundCase{"ConnectAnsweredAfter6S",
                                       BoundedCall::connect,
                                       {"--connect-reply-delay", "6"},
                                       "",
                                       6000ms,
                                       8000ms},
                             BoundCase{"UnansweredWriteWithoutResponse",
                                       BoundedCall::write_command,
                                       {},
                                       "org.bluez did not answer WriteValue within 2 s",
                                       1500ms,
                                       4000ms},
                             BoundCase{"UnansweredWriteWithResponse",
                                       BoundedCall::write_request,
                                       {},
                                       "org.bluez did not answer WriteValue within 5 s",
                                       4000ms,
                                       8000ms}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
