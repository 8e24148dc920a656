// Design D: the plain baseline. Fixed periods; only the reversal period of
// "sawa" and "kosu" carries a random jitter. "kori" and "kari" draw nothing:
// each side runs on its own clock, which the right side starts r_offset late.
#include "motion_gen/motion_gen.h"
#include "motion_gen/random.h"
#include "motion_gen/schema.h"

#include <cmath>
#include <utility>

namespace motion_gen {

namespace {

// Both rotors at the centre speed; the direction flips when a jittered
// countdown runs out.
class Reversals {
 public:
  Reversals(const MotionGen& gen, const BigInt& rnd_seed, bool opposite)
      : gen_(gen),
        rnd_(rnd_seed),
        rev_period_(gen.params().at("rev_period")),
        jitter_(gen.params().at("jitter")),
        opposite_(opposite),
        rev_(jittered(rev_period_)) {}

  SignedCommand operator()(double) {
    rev_ = rev_ - TICK;
    if (rev_ <= 0) {
      dir_ = -dir_;
      rev_ = jittered(rev_period_);
    }
    const int s = gen_.clamp(gen_.c());
    return {s, dir_, s, opposite_ ? -dir_ : dir_};
  }

 private:
  // x scaled by a factor in [1 - jitter, 1 + jitter); one draw on every call,
  // also when jitter is 0 and the factor is exactly 1.
  double jittered(double x) {
    const double a = 1.0 - jitter_;
    const double u = rnd_.random();
    const double b = (u * 2.0) * jitter_;
    return x * (a + b);
  }

  const MotionGen& gen_;
  Random rnd_;
  double rev_period_;
  double jitter_;
  bool opposite_;
  int dir_ = 1;
  double rev_;
};

// A side's own time, accumulated call by call from -offset: the tick on which
// a beat or a burst changes follows from this sum, not from a tick count.
struct SideClock {
  explicit SideClock(double offset) : t(-offset) {}
  // False while the side still waits for its start.
  bool advance() {
    t = t + TICK;
    return !(t < 0);
  }
  double t;
};

// "kori" side: an on part and a dip in every cycle, reversing where a cycle
// begins.
class BeatSide {
 public:
  BeatSide(const MotionGen& gen, double offset) : gen_(gen), clock_(offset) {
    const Params& pp = gen.params();
    cycle_period_ = pp.at("cycle_period");
    on_time_ = pp.at("on_time");
    dip_ratio_ = pp.at("dip_ratio");
  }

  std::pair<int, int> operator()() {
    if (!clock_.advance()) return {0, dir_};
    const double cyc = std::fmod(clock_.t, cycle_period_);
    if (cyc < TICK) dir_ = -dir_;
    if (cyc < on_time_) return {gen_.clamp(gen_.c()), dir_};
    return {gen_.clamp(gen_.c() * dip_ratio_), dir_};
  }

 private:
  const MotionGen& gen_;
  SideClock clock_;
  double cycle_period_;
  double on_time_;
  double dip_ratio_;
  int dir_ = 1;
};

// "kari" side: a burst at the start of every cycle, then a rest at speed 0.
// The reversal countdown runs on burst time only and carries over from one
// burst to the next.
class BurstSide {
 public:
  BurstSide(const MotionGen& gen, double offset) : gen_(gen), clock_(offset) {
    const Params& pp = gen.params();
    cycle_period_ = pp.at("cycle_period");
    burst_len_ = pp.at("burst_len");
    rev_period_ = pp.at("rev_period");
    rev_ = rev_period_;
  }

  std::pair<int, int> operator()() {
    if (!clock_.advance()) return {0, dir_};
    const bool on = std::fmod(clock_.t, cycle_period_) < burst_len_;
    if (!on) return {0, dir_};
    rev_ = rev_ - TICK;
    if (rev_ <= 0) {
      dir_ = -dir_;
      rev_ = rev_period_;
    }
    return {gen_.clamp(gen_.c()), dir_};
  }

 private:
  const MotionGen& gen_;
  SideClock clock_;
  double cycle_period_;
  double burst_len_;
  double rev_period_;
  double rev_;
  int dir_ = 1;
};

// Left side stepped before the right.
template <class Side>
class TwoSides {
 public:
  TwoSides(const MotionGen& gen, double r_offset) : left_(gen, 0.0), right_(gen, r_offset) {}

  SignedCommand operator()(double) {
    const auto [ls, ld] = left_();
    const auto [rs, rd] = right_();
    return {ls, ld, rs, rd};
  }

 private:
  Side left_;
  Side right_;
};

}  // namespace

TickFn MotionGen::build_d(const std::string& motion, const BigInt& seed) {
  // Only the jitter of "sawa" and "kosu" draws; "kori" and "kari" need no
  // source at all.
  if (motion == "sawa") return Reversals(*this, seed_xor(seed, 0xD00D), true);
  if (motion == "kosu") return Reversals(*this, seed_xor(seed, 0xD00D), false);
  const double r_offset = params().at("r_offset");
  if (motion == "kori") return TwoSides<BeatSide>(*this, r_offset);
  return TwoSides<BurstSide>(*this, r_offset);
}

}  // namespace motion_gen
