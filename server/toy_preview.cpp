// The "preview" command: one of three fixed patterns on both rotors for a
// number of seconds, at a named intensity or an explicit level, played as a
// playback sequence.
#include "server/toy_manager.h"

#include "device/common.h"
#include "motion_gen/random.h"
#include "server/playback.h"
#include "wire/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <random>
#include <string>

namespace server {
namespace {

// Speed of "mid", for every intensity that names no level and every level
// that does not convert.
constexpr std::int64_t DEFAULT_BASE = 40;
// Each half of an "intermittent" cycle.
constexpr double INTERMITTENT_HALF_S = 0.2;
// The largest jitter of "wave", either way.
constexpr double WAVE_SPREAD = 20.0;

// The process-wide source of "wave", seeded once from the system's entropy,
// never from a fixed value, so the jitter differs from run to run. Loop
// only: the previews are its one user.
motion_gen::Random& wave_source() {
  static motion_gen::Random source = [] {
    std::random_device entropy;
    wire::BigInt seed = 0;
    for (int i = 0; i < 4; ++i) seed = (seed << 32) | wire::BigInt(entropy());
    return motion_gen::Random(seed);
  }();
  return source;
}

// The speed while the pattern is on: an explicit level (null counts as
// absent) held within 0..100, else the level that `intensity` names exactly,
// else that of "mid". Any thread: a pure function.
std::int64_t base_speed(const wire::Value& intensity, const wire::Value& level) {
  if (!level.is_null()) {
    try {
      return std::clamp<std::int64_t>(wire::to_int_saturating(level), 0, 100);
    } catch (const wire::ConversionError&) {
      return DEFAULT_BASE;
    }
  }
  if (intensity.is_text()) {
    for (const auto& [name, speed] : device::SPEED) {
      if (intensity.as_text() == name) return speed;
    }
  }
  return DEFAULT_BASE;
}

enum class Pattern { Constant, Wave, Intermittent };

// Exact, case-sensitive names; anything else, of any type, is "constant".
Pattern pattern_of(const wire::Value& pattern) {
  if (pattern.is_text()) {
    const std::string& name = pattern.as_text();
    if (name == "wave") return Pattern::Wave;
    if (name == "intermittent") return Pattern::Intermittent;
  }
  return Pattern::Constant;
}

// One "wave" speed: base plus a jitter from -20 to 19, held within 0..100.
// Loop only (draws from the wave source).
std::int64_t wave_speed(std::int64_t base) {
  const double u = -1.0 + 2.0 * wave_source().random();
  const auto jitter = static_cast<std::int64_t>(std::trunc(WAVE_SPREAD * u));
  return std::clamp<std::int64_t>(base + jitter, 0, 100);
}

}  // namespace

void ToyManager::start_preview(const wire::Value& intensity, const wire::Value& pattern,
                               const wire::Value& seconds, const wire::Value& level) {
  double duration = 0;
  try {
    duration = wire::to_real(seconds);
  } catch (const wire::ConversionError& e) {
    // A JSON integer too large for a real is the command loop's to report.
    if (e.kind() == wire::ConversionError::Kind::Overflow) throw;
    emit({{"ev", "error"}, {"msg", std::string("preview invalid: ") + e.what()}});
    return;
  }
  // Written so that a NaN is rejected too.
  if (!std::isfinite(duration) || !(duration > 0)) {
    emit({{"ev", "error"}, {"msg", "preview invalid: seconds must be a positive finite number"}});
    return;
  }
  _submit_sequence([this, intensity, pattern, duration, level](std::uint64_t generation) {
    return _preview(intensity, pattern, duration, level, generation);
  });
}

runtime::awaitable<void> ToyManager::_preview(wire::Value intensity, wire::Value pattern,
                                              double seconds, wire::Value level,
                                              std::uint64_t generation) {
  runtime::assert_on_loop(*loop);
  // Set-up: no write, no wait. A length whose count does not fit saturates,
  // so such a preview in effect plays until it is replaced or stopped.
  const std::int64_t base = base_speed(intensity, level);
  const std::uint64_t deadline_steps = pass_count(seconds, std::max(device::SEND_PERIOD_S, 0.01));
  const Pattern chosen = pattern_of(pattern);

  std::exception_ptr ended_by;
  try {
    if (chosen == Pattern::Intermittent) {
      const std::uint64_t cycles = pass_count(seconds, 2 * INTERMITTENT_HALF_S);
      for (std::uint64_t i = 0; i < cycles; ++i) {
        if (co_await _write(base, base) == WriteResult::Failed) break;
        co_await runtime::sleep(INTERMITTENT_HALF_S);
        if (co_await _write(0, 0) == WriteResult::Failed) break;
        co_await runtime::sleep(INTERMITTENT_HALF_S);
      }
    } else {
      for (std::uint64_t i = 0; i < deadline_steps; ++i) {
        const std::int64_t s = chosen == Pattern::Wave ? wave_speed(base) : base;
        if (co_await _write(s, s) == WriteResult::Failed) break;
        co_await runtime::sleep(device::SEND_PERIOD_S);
      }
    }
  } catch (...) {
    // The ending runs with normal waits outside the handler, then the
    // cancellation (or error) goes on.
    ended_by = std::current_exception();
  }

  co_await _end_sequence(generation);  // a preview has no end events
  if (ended_by) std::rethrow_exception(ended_by);
}

}  // namespace server
