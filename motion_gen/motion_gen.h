// The motion generator: from a design, a motion, a strength, a speed range, a
// seed and optional parameters, an endless and repeatable series of motor
// commands, one per TICK. Pure logic: no I/O, threads or clock.
// One thread at a time: one generator is used by one thread at a time.
#pragma once

#include "motion_gen/params.h"
#include "motion_gen/random.h"
#include "motion_gen/schema.h"
#include "wire/value.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace motion_gen {

using BigInt = wire::BigInt;

// A motor command as a design's tick function gives it: the speeds, with the
// directions as signs, +1 (clockwise) or -1 (counter-clockwise).
struct SignedCommand {
  int ls;
  int ld;
  int rs;
  int rd;
  bool operator==(const SignedCommand&) const = default;
};

// A design's tick function: the generator's time in, the next command out.
// It owns the motion's state.
using TickFn = std::function<SignedCommand(double t)>;

// A motor command in step order, as step() returns it: the flags are true for
// counter-clockwise.
struct StepCommand {
  int ls;
  bool lccw;
  int rs;
  bool rccw;
  bool operator==(const StepCommand&) const = default;
};

// A design or motion that is not on its list. Its text is empty, and the
// server shows nothing after its prefix.
struct UnknownName : std::runtime_error {
  UnknownName() : std::runtime_error("") {}
};

// A countdown that refills itself with a uniform draw when it runs out.
class Timer {
 public:
  // Draws the first countdown.
  Timer(std::shared_ptr<Random> rnd, double lo, double hi);
  // Advances by dt; true when it expired on this call (the overshoot is
  // dropped and a fresh countdown drawn).
  bool step(double dt) {
    left_ = left_ - dt;
    if (left_ <= 0) {
      left_ = rnd_->uniform(lo_, hi_);
      return true;
    }
    return false;
  }
  double left() const { return left_; }

 private:
  std::shared_ptr<Random> rnd_;
  double lo_;
  double hi_;
  double left_;
};

// A slow wobble of two sines within +-amp, the slower one dominant; draws
// three numbers when made and none afterwards.
class Drift {
 public:
  Drift(Random& rnd, double period, double amp);
  double operator()(double t) const {
    return amp_ * (0.65 * std::sin(6.283 * t / t1_ + p1_) + 0.35 * std::sin(6.283 * t / t2_ + p2_));
  }

 private:
  double amp_, t1_, p1_, t2_, p2_;
};

class MotionGen {
 public:
  // Throws UnknownName (before anything is drawn) for a design or motion not
  // on DESIGNS / MOTIONS; errors of resolve_params pass through.
  MotionGen(const std::string& design, const std::string& motion, double p, std::int64_t min_v = 20,
            std::int64_t max_v = 80, BigInt seed = 1, const wire::Object* params = nullptr);

  // The generator's state lives in closures that refer to it: not copyable
  // or movable; hold it by pointer.
  MotionGen(const MotionGen&) = delete;
  MotionGen& operator=(const MotionGen&) = delete;

  StepCommand step();

  // Centre speed: min_v + p * (max_v - min_v).
  double c() const { return c_; }
  // 0 for s <= 0.5 (and for NaN), else s rounded half to even and held
  // within [min_v, max_v].
  int clamp(double s) const {
    if (!(s > 0.5)) return 0;
    const double r = std::nearbyint(s);
    if (r < min_d_) return static_cast<int>(min_v_);
    if (r > max_d_) return static_cast<int>(max_v_);
    return static_cast<int>(r);
  }

  const std::string& design() const { return design_; }
  const std::string& motion() const { return motion_; }
  double p() const { return p_; }
  std::int64_t min_v() const { return min_v_; }
  std::int64_t max_v() const { return max_v_; }
  const BigInt& seed() const { return seed_; }
  const Params& params() const { return params_; }
  double t() const { return t_; }

 private:
  TickFn build_a(const std::string& motion, const BigInt& seed);
  TickFn build_b(const std::string& motion, const BigInt& seed);
  TickFn build_c(const std::string& motion, const BigInt& seed);
  TickFn build_d(const std::string& motion, const BigInt& seed);

  std::string design_;
  std::string motion_;
  double p_;
  std::int64_t min_v_;
  std::int64_t max_v_;
  BigInt seed_;
  Params params_;
  double t_ = 0.0;
  // Derived once the range is final; p and the range never change after.
  double c_ = 0.0;
  double min_d_ = 0.0;
  double max_d_ = 0.0;
  TickFn tick_;
};

// Free-function form of the constructor.
std::unique_ptr<MotionGen> build(const std::string& design, const std::string& motion, double p,
                                 std::int64_t min_v = 20, std::int64_t max_v = 80, BigInt seed = 1,
                                 const wire::Object* params = nullptr);

}  // namespace motion_gen
