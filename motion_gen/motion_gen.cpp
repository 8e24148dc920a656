/*
 * Builds a generator and steps it. The constructor checks the names, orders the range, resolves
 * the parameters, rescales max_v by max_scale, derives the centre speed and the clamp bounds, and
 * only then runs the design's builder, whose tick function reads those values. step moves time
 * forward by TICK, feeds it to that function and turns each signed direction into a
 * counter-clockwise flag.
 */
#include "motion_gen/motion_gen.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace motion_gen {

Timer::Timer(std::shared_ptr<Random> rnd, double lo, double hi)
    : rnd_(std::move(rnd)), lo_(lo), hi_(hi) {
  left_ = rnd_->uniform(lo_, hi_);
}

Drift::Drift(Random& rnd, double period, double amp) : amp_(amp) {
  // With random() in [0, 1), the slow period lies within 0.85 to 1.15 times period; the second
  // sine is 2.3 times quicker.
  t1_ = period * (0.85 + rnd.random() * 0.3);
  t2_ = t1_ / 2.3;
  p1_ = rnd.random() * 6.28;
  p2_ = rnd.random() * 6.28;
}

namespace {

// The integer nearest to v * s (halves to even), held within int64.
std::int64_t scaled(std::int64_t v, double s) {
  const double r = std::nearbyint(static_cast<double>(v) * s);
  constexpr double TOP = 9223372036854775808.0;  // 2^63
  // 2^63 is one past the int64 maximum, so it already saturates; -2^63 is the minimum itself and
  // still converts.
  if (r >= TOP) return std::numeric_limits<std::int64_t>::max();
  if (r < -TOP) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

MotionGen::MotionGen(const std::string& design, const std::string& motion, double p,
                     std::int64_t min_v, std::int64_t max_v, BigInt seed,
                     const wire::Object* params) {
  if (!is_design(design) || !is_motion(motion)) throw UnknownName();
  design_ = design;
  motion_ = motion;
  p_ = p;
  min_v_ = std::min(min_v, max_v);
  max_v_ = std::max(min_v, max_v);
  seed_ = std::move(seed);
  params_ = resolve_params(design_, motion_, params);

  const Number* max_scale = params_.find("max_scale");
  // Never below min_v: with 20 to 80 and max_scale 0.1, 8 becomes 20.
  max_v_ = std::max(scaled(max_v_, max_scale ? max_scale->value : 1.0), min_v_);
  t_ = 0.0;

  // The difference is taken exactly (it fits in 64 unsigned bits once the
  // pair is ordered), then the product, then the sum.
  const std::uint64_t span =
      static_cast<std::uint64_t>(max_v_) - static_cast<std::uint64_t>(min_v_);
  // With p 0.5 over 20 to 80, c is 20 + 0.5 * 60 = 50.
  c_ = static_cast<double>(min_v_) + p_ * static_cast<double>(span);
  min_d_ = static_cast<double>(min_v_);
  max_d_ = static_cast<double>(max_v_);

  // Last, so that the builder sees the final range and parameters.
  if (design_ == "A") {
    tick_ = build_a(motion_, seed_);
  } else if (design_ == "B") {
    tick_ = build_b(motion_, seed_);
  } else if (design_ == "C") {
    tick_ = build_c(motion_, seed_);
  } else {
    tick_ = build_d(motion_, seed_);
  }
}

StepCommand MotionGen::step() {
  t_ = t_ + TICK;
  const SignedCommand k = tick_(t_);
  return StepCommand{k.ls, k.ld < 0, k.rs, k.rd < 0};
}

std::unique_ptr<MotionGen> build(const std::string& design, const std::string& motion, double p,
                                 std::int64_t min_v, std::int64_t max_v, BigInt seed,
                                 const wire::Object* params) {
  return std::make_unique<MotionGen>(design, motion, p, min_v, max_v, std::move(seed), params);
}

}  // namespace motion_gen
