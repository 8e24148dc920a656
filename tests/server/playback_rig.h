// A toy manager on a scripted radio with one toy in range, for the tests of
// playback sequencing and previews: every write is recorded with its time,
// every event as its line. Main thread (the test's).
#pragma once

#include "ble/fake/fake_ble.h"
#include "recorder.h"
#include "server/toy_manager.h"
#include "toy_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace test {

class PlaybackRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ble->add_device("AA:BB:CC:DD:EE:FF", "UFO-TW", -50);
    toy = std::make_unique<server::ToyManager>(events.sink(), ble->factory());
  }

  // Connects and waits for the pump's first write, the zero target; the
  // record is then cut there, so that `speeds()` and `times()` hold only what
  // came after.
  void connect() {
    toy->submit(toy->_connect());
    ASSERT_TRUE(events.wait_line(STATE_UP));
    ASSERT_TRUE(ble->wait_writes(1, 5.0));
    ASSERT_EQ(ble->writes()[0].data, (std::vector<std::uint8_t>{0x05, 0x00, 0x00}));
    skip_ = 1;
    events_at_connect_ = events.size();
  }

  // Each write after connect() as one speed: every playback write gives both
  // rotors the same speed, clockwise; any other command shows as -1.
  std::vector<int> speeds() const {
    std::vector<int> out;
    const auto all = ble->writes();
    for (std::size_t i = skip_; i < all.size(); ++i) {
      const auto& d = all[i].data;
      const bool same = d.size() == 3 && d[0] == 0x05 && d[1] == d[2] && d[1] <= 100;
      out.push_back(same ? d[1] : -1);
    }
    return out;
  }

  // The record's time of each write after connect().
  std::vector<double> times() const {
    std::vector<double> out;
    const auto all = ble->writes();
    for (std::size_t i = skip_; i < all.size(); ++i) out.push_back(all[i].time);
    return out;
  }

  // Waits until n writes have come after connect().
  bool wait_writes(std::size_t n, double timeout_s = 8.0) const {
    return ble->wait_writes(skip_ + n, timeout_s);
  }

  // Events since connect().
  std::vector<std::string> new_events() const {
    const auto all = events.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(events_at_connect_), all.end());
  }

  void preview(wire::Value intensity, wire::Value pattern, wire::Value seconds,
               wire::Value level = wire::Value()) {
    toy->start_preview(intensity, pattern, seconds, level);
  }

  void stop() { toy->submit(toy->_stop()); }

  // No sequence task left to end and no replacement or stop under way.
  bool idle() { return test::idle(*toy); }

  // Waits until playback is over, then gives the pump a few passes for its
  // extra zero write.
  void settle() {
    ASSERT_TRUE(eventually([&] { return idle(); })) << "playback never ended";
    test::several_passes(*toy);
  }

  std::uint64_t generation() { return test::generation(*toy); }

  std::shared_ptr<ble::fake::FakeBle> ble = ble::fake::FakeBle::create();
  test::EventRecorder events;
  std::unique_ptr<server::ToyManager> toy;

 private:
  std::size_t skip_ = 0;
  std::size_t events_at_connect_ = 0;
};

// n copies of speed s.
inline std::vector<int> times_n(std::size_t n, int s) { return std::vector<int>(n, s); }

// The runs one after the other.
inline std::vector<int> concat(std::initializer_list<std::vector<int>> runs) {
  std::vector<int> out;
  for (const auto& r : runs) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace test
