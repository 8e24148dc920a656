// Test helpers for the command server: an event sink that records event
// lines, and the lines of the scripted toy's link.
#pragma once

#include "server/toy_manager.h"
#include "wire/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace test {

// Records every event as its line. Any thread.
class EventRecorder {
 public:
  server::Emit sink() {
    return [this](const wire::Object& event) {
      std::string line = wire::write_event(event);
      {
        std::lock_guard lock(m_);
        lines_.push_back(std::move(line));
      }
      changed_.notify_all();
    };
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

  std::size_t size() const {
    std::lock_guard lock(m_);
    return lines_.size();
  }

  std::size_t count(const std::string& line) const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const std::string& l : lines_) n += l == line;
    return n;
  }

  // Waits until `line` has been recorded `n` times in all.
  bool wait_line(const std::string& line, std::size_t n = 1, double timeout_s = 5.0) const {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
      std::size_t k = 0;
      for (const std::string& l : lines_) k += l == line;
      return k >= n;
    });
  }

  bool wait_size(std::size_t n, double timeout_s = 5.0) const {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                             [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The "state" lines of the scripted toy (AA:BB:CC:DD:EE:FF, "UFO-TW") with
// its link up and down.
inline const std::string STATE_UP =
    R"({"ev": "state", "connected": true, "address": "AA:BB:CC:DD:EE:FF", "name": "UFO-TW"})";
inline const std::string STATE_DOWN =
    R"({"ev": "state", "connected": false, "address": "AA:BB:CC:DD:EE:FF", "name": "UFO-TW"})";

}  // namespace test
