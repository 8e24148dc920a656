/*
 * Tests choosing the toy from a Bluetooth scan and the scan that feeds that choice. A table drives
 * pick_toy: a device matches when its name, upper-cased, holds a hint, and the advertised local
 * name is used only when the record name is absent or empty. Among matches the strongest RSSI
 * wins, absent or zero RSSI ranks below measured values such as -100, absent ties with -999, and
 * ties go to the first listed. find_ufo runs as a coroutine on an asio loop against a scripted
 * backend that records each scan timeout and answers through the loop with a fixed result or
 * error.
 */
#include "device/discovery.h"

#include "tests/support/case_name.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using std::nullopt;

// One scanned device as a test describes it; empty optionals model a missing name, local name or
// RSSI.
struct Seen {
  const char* address;
  std::optional<std::string> name;
  std::optional<std::string> local_name;
  std::optional<int> rssi;
};

// Pairs each device record with its advertisement, building the handle as "/dev/" plus the address
// so a test can tell the returned record is the scanned one.
ble::ScanResult scan_of(const std::vector<Seen>& seen) {
  ble::ScanResult result;
  for (const auto& s : seen) {
    result.push_back({ble::Device{s.address, s.name, std::string("/dev/") + s.address},
                      ble::Advertisement{s.local_name, s.rssi}});
  }
  return result;
}

struct PickCase {
  const char* what;
  std::vector<Seen> seen;
  // nullopt means no device should be picked.
  std::optional<std::string> chosen;  // address
};

class PickToyTest : public ::testing::TestWithParam<PickCase> {};

// Lets gtest print the case label instead of the struct's bytes.
void PrintTo(const PickCase& c, std::ostream* out) { *out << c.what; }

// Presence is asserted first because the address checks dereference chosen, which must then be
// set.
TEST_P(PickToyTest, ChoosesTheStrongestMatch) {
  const auto device = device::pick_toy(scan_of(GetParam().seen));
  ASSERT_EQ(device.has_value(), GetParam().chosen.has_value());
  if (device) {
    EXPECT_EQ(device->address, GetParam().chosen);
    // The record comes back as the scan gave it.
    EXPECT_EQ(device->handle, "/dev/" + *GetParam().chosen);
  }
}

// Example: in "a record name without hint hides the local name", "SPEAKER" holds no hint, and
// since the record name is present and non-empty, the local "UFO-TW" is never consulted, so
// nothing is picked.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickToyTest,
    ::testing::Values(
        PickCase{"lower-case name is upper-cased first", {{"A", "ufo-tw", nullopt, -60}}, "A"},
        PickCase{"no record name: the local name counts", {{"A", nullopt, "UFO-TW", -60}}, "A"},
        PickCase{"empty record name: the local name counts", {{"A", "", "UFO-TW", -60}}, "A"},
        PickCase{"a record name without hint hides the local name",
                 {{"A", "Speaker", "UFO-TW", -60}},
                 nullopt},
        PickCase{"every hint counts",
                 {{"A", "my-vorze-toy", nullopt, -60}, {"B", "Blue Cyclone 2", nullopt, -50}},
                 "B"},
        PickCase{"the stronger of two matches",
                 {{"A", "UFO-TW", nullopt, -60}, {"B", "UFO-TW", nullopt, -50}},
                 "B"},
        PickCase{"absent RSSI comes after any measured one",
                 {{"A", "UFO-TW", nullopt, nullopt}, {"B", "UFO-TW", nullopt, -100}},
                 "B"},
        PickCase{"RSSI 0 comes after any measured one",
                 {{"A", "UFO-TW", nullopt, 0}, {"B", "UFO-TW", nullopt, -100}},
                 "B"},
        PickCase{"absent RSSI is chosen when nothing else matches",
                 {{"A", "Speaker", nullopt, -30}, {"B", "UFO-TW", nullopt, nullopt}},
                 "B"},
        PickCase{"equal RSSI: the first listed",
                 {{"A", "UFO-TW", nullopt, -55}, {"B", "UFO-TW", nullopt, -55}},
                 "A"},
        PickCase{"absent RSSI and -999 are equal: the first listed",
                 {{"A", "UFO-TW", nullopt, nullopt}, {"B", "UFO-TW", nullopt, -999}},
                 "A"},
        PickCase{"a stronger device without hint changes nothing",
                 {{"A", "Phone", nullopt, -20}, {"B", "UFO-TW", nullopt, -80}},
                 "B"},
        PickCase{"nothing seen", {}, nullopt},
        PickCase{"no name holds a hint",
                 {{"A", "Phone", nullopt, -20}, {"B", nullopt, nullopt, -30}},
                 nullopt},
        PickCase{"a hint spelt with spaces is no hint", {{"A", "U F O", nullopt, -40}}, nullopt}),
    [](const auto& info) { return test::case_name(info.param.what); });

// A backend whose one scan reports what the test gave it.
class ScriptedScan : public ble::Backend {
 public:
  // A null error makes the scan succeed with the given result.
  ScriptedScan(asio::io_context& loop, std::exception_ptr error, ble::ScanResult result)
      : loop_(loop), error_(error), result_(std::move(result)) {}

  // The callback is posted, not called in place, so the answer arrives from the loop as a real
  // scan's would; the lambda captures this, so the backend must outlive loop.run().
  void scan(double timeout, ble::ScanDone done) override {
    timeouts.push_back(timeout);
    asio::post(loop_, [this, done = std::move(done)] { done(error_, result_); });
  }

  void end_scan() override {}

  // Discovery never connects, so any client request throws.
  std::shared_ptr<ble::Client> make_client(const ble::Device&, std::function<void()>,
                                           double) override {
    throw ble::Error("no clients here");
  }

  // One entry per scan call, public for assertions.
  std::vector<double> timeouts;

 private:
  asio::io_context& loop_;
  std::exception_ptr error_;
  ble::ScanResult result_;
};

// Both stay empty when the scan succeeds without a match; error takes a ble::Error's message.
struct Outcome {
  std::optional<ble::Device> device;
  std::string error;
};

// With a timeout the two-argument overload runs, otherwise the default one; only ble::Error is
// caught and kept for the test to read after the loop ends.
runtime::awaitable<void> find(ble::Backend* backend, std::optional<double> timeout, Outcome* out) {
  try {
    if (timeout) {
      out->device = co_await device::find_ufo(*backend, *timeout);
    } else {
      out->device = co_await device::find_ufo(*backend);
    }
  } catch (const ble::Error& e) {
    out->error = e.what();
  }
}

// B matches only by its local name, yet the returned record keeps name nullopt, so the record
// passes through unmerged; the 0.5 s timeout reaches the backend once.
TEST(FindUfoTest, ScansForTheGivenTimeAndPicksTheToy) {
  asio::io_context loop;
  ScriptedScan backend(loop, nullptr,
                       scan_of({{"A", "Phone", nullopt, -20}, {"B", nullopt, "UFO-TW", -70}}));
  Outcome outcome;
  runtime::spawn(loop, find(&backend, 0.5, &outcome));
  loop.run();
  ASSERT_TRUE(outcome.device);
  EXPECT_EQ(outcome.device->address, "B");
  EXPECT_EQ(outcome.device->name, nullopt);
  EXPECT_EQ(backend.timeouts, std::vector<double>{0.5});
}

// Without a timeout the scan lasts 12 s, and no match is no error.
TEST(FindUfoTest, ScansTwelveSecondsByDefaultAndMayFindNothing) {
  asio::io_context loop;
  ScriptedScan backend(loop, nullptr, scan_of({{"A", "Phone", nullopt, -20}}));
  Outcome outcome;
  runtime::spawn(loop, find(&backend, nullopt, &outcome));
  loop.run();
  EXPECT_FALSE(outcome.device);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(backend.timeouts, std::vector<double>{12.0});
}

// The backend's scan error comes out of find_ufo as a ble::Error with its message intact.
TEST(FindUfoTest, PassesTheScanErrorOn) {
  asio::io_context loop;
  ScriptedScan backend(loop, std::make_exception_ptr(ble::Error("no Bluetooth adapter found")), {});
  Outcome outcome;
  runtime::spawn(loop, find(&backend, 1.0, &outcome));
  loop.run();
  EXPECT_FALSE(outcome.device);
  EXPECT_EQ(outcome.error, "no Bluetooth adapter found");
}

}  // namespace
