// The effect commands: `play_effect` plays generated motion for a number of
// seconds, `preview_effect` plays it without end and reports every written
// command as a "tick" event so that the host can show what the toy does.
//
// Both are checked on the main thread, which also builds the effect's
// generator; the generator then crosses to the worker loop inside the
// sequence factory and is stepped only there, once per write.
#include "server/toy_manager.h"

#include "device/common.h"
#include "motion_gen/motion_gen.h"
#include "server/command_args.h"
#include "server/error_text.h"
#include "server/playback.h"
#include "wire/convert.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace server {
namespace {

// A command value that passed its conversion but lies outside what the
// effect accepts. Its text follows the command's prefix.
struct EffectRejected : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

constexpr std::string_view PLAY_PREFIX = "play_effect invalid: ";
constexpr std::string_view PREVIEW_PREFIX = "preview_effect invalid: ";

const wire::Value DEFAULT_DESIGN("A");
const wire::Value DEFAULT_MOTION("sawa");
const wire::Value DEFAULT_P(0.37);
const wire::Value DEFAULT_MIN(10);
const wire::Value DEFAULT_MAX(80);
const wire::Value DEFAULT_SEED(1);
const wire::Value DEFAULT_SECONDS(10);

wire::Object tick_event(int ls, bool lccw, int rs, bool rccw) {
  return wire::Object{{"ev", "tick"}, {"ls", ls}, {"lccw", lccw}, {"rs", rs}, {"rccw", rccw}};
}

}  // namespace

std::shared_ptr<motion_gen::MotionGen> ToyManager::_build_gen(const wire::Object& msg) {
  const double p = wire::to_real(value_or(msg, "p", DEFAULT_P));
  // Written so that a NaN fails too; -0.0 passes.
  if (!std::isfinite(p) || !(p >= 0.0 && p <= 1.0)) {
    throw EffectRejected("p must be a finite number from 0 to 1");
  }

  // Both conversions before the range check, on the exact values: a huge
  // integer is out of range, not an overflow.
  const wire::BigInt min_v = wire::to_integer(value_or(msg, "min", DEFAULT_MIN));
  const wire::BigInt max_v = wire::to_integer(value_or(msg, "max", DEFAULT_MAX));
  if (min_v < 0 || min_v > 100 || max_v < 0 || max_v > 100) {
    throw EffectRejected("min/max must be integers from 0 to 100");
  }

  const wire::Value* params = msg.find("params");
  if (params && !params->is_null() && !params->is_object()) {
    throw EffectRejected("params must be an object");
  }
  // Absent, null and {} all mean no parameters.
  const wire::Object* given = params && params->is_object() && !params->as_object().empty()
                                  ? &params->as_object()
                                  : nullptr;

  const std::string design = wire::to_text(value_or(msg, "design", DEFAULT_DESIGN));
  const std::string motion = wire::to_text(value_or(msg, "motion", DEFAULT_MOTION));
  wire::BigInt seed = wire::to_integer(value_or(msg, "seed", DEFAULT_SEED));

  return std::make_shared<motion_gen::MotionGen>(
      design, motion, p, static_cast<std::int64_t>(min_v), static_cast<std::int64_t>(max_v),
      std::move(seed), given);
}

void ToyManager::start_effect(const wire::Object& msg) {
  std::shared_ptr<motion_gen::MotionGen> gen;
  double seconds = 0.0;
  std::exception_ptr rejected;
  try {
    // The generator first: a command wrong in both places reports the
    // generator's error.
    gen = _build_gen(msg);
    seconds = wire::to_real(value_or(msg, "seconds", DEFAULT_SECONDS));
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
      throw EffectRejected("seconds must be a positive finite number");
    }
  } catch (...) {
    rejected = std::current_exception();
  }
  if (rejected) {
    // Nothing is submitted: a running playback goes on untouched. The
    // generator's unknown-name error has an empty text, which leaves the
    // prefix alone.
    emit({{"ev", "error"}, {"msg", std::string(PLAY_PREFIX) + error_text(rejected)}});
    return;
  }
  _submit_sequence([this, gen, seconds](std::uint64_t g) { return _play_effect(gen, seconds, g); });
}

void ToyManager::start_preview_effect(const wire::Object& msg) {
  std::shared_ptr<motion_gen::MotionGen> gen;
  std::exception_ptr rejected;
  try {
    gen = _build_gen(msg);
  } catch (...) {
    rejected = std::current_exception();
  }
  if (rejected) {
    emit({{"ev", "error"}, {"msg", std::string(PREVIEW_PREFIX) + error_text(rejected)}});
    return;
  }
  _submit_sequence([this, gen](std::uint64_t g) { return _preview_effect(gen, g); });
}

runtime::awaitable<void> ToyManager::_play_effect(std::shared_ptr<motion_gen::MotionGen> gen,
                                                  double seconds, std::uint64_t generation) {
  runtime::assert_on_loop(*loop);
  // A length whose pass count does not fit saturates: such a playback in
  // effect runs until something replaces or stops it.
  const std::uint64_t steps = pass_count(seconds, device::SEND_PERIOD_S);

  std::exception_ptr ended_by;
  try {
    for (std::uint64_t i = 0; i < steps; ++i) {
      const motion_gen::StepCommand s = gen->step();
      const WriteResult r = co_await _write(s.ls, s.rs, s.lccw, s.rccw);
      if (r == WriteResult::Failed) break;
      co_await runtime::sleep(device::SEND_PERIOD_S);
    }
  } catch (...) {
    ended_by = std::current_exception();
  }

  if (co_await _end_sequence(generation)) emit({{"ev", "effect_end"}});
  if (ended_by) std::rethrow_exception(ended_by);
}

runtime::awaitable<void> ToyManager::_preview_effect(std::shared_ptr<motion_gen::MotionGen> gen,
                                                     std::uint64_t generation) {
  runtime::assert_on_loop(*loop);
  std::exception_ptr ended_by;
  try {
    for (;;) {
      const motion_gen::StepCommand s = gen->step();
      const WriteResult r = co_await _write(s.ls, s.rs, s.lccw, s.rccw);
      if (r == WriteResult::Failed) break;
      // After the write and before the pause, with exactly the values
      // written, so that the display and the device agree step for step.
      emit(tick_event(s.ls, s.lccw, s.rs, s.rccw));
      co_await runtime::sleep(device::SEND_PERIOD_S);
    }
  } catch (...) {
    ended_by = std::current_exception();
  }

  // Only a failed write ends a preview while it is still current; the host
  // then sees the toy at rest.
  if (co_await _end_sequence(generation)) {
    emit(tick_event(0, false, 0, false));
    emit({{"ev", "effect_end"}});
  }
  if (ended_by) std::rethrow_exception(ended_by);
}

}  // namespace server
