// Design B: slow variation and occasional events over a design-A core of the
// same motion, so that a long effect does not settle into one pattern. Time
// falls into epochs of random length; each new epoch draws a speed bias and
// may start a spike, a pause or a swap of the sides. A slow drift rides on
// every running speed, and a second drift warps the time the core sees.
#include "motion_gen/motion_gen.h"
#include "motion_gen/random.h"
#include "motion_gen/schema.h"

#include <utility>

namespace motion_gen {

namespace {

enum class Event { None, Spike, Pause };

struct EpochParams {
  double epoch_lo, epoch_hi, bias_amp;
  double spike_prob, tease_prob, swap_prob;
  double spike_lo, spike_hi, spike_add, tease_lo, tease_hi;
};

class Epochs {
 public:
  // rnd comes with the two drifts' draws taken; the first epoch length is its
  // next draw. The core draws only from sources of its own.
  Epochs(const MotionGen& gen, Random rnd, Drift c_drift, Drift i_drift, TickFn core)
      : gen_(gen),
        rnd_(std::move(rnd)),
        c_drift_(c_drift),
        i_drift_(i_drift),
        core_(std::move(core)) {
    const Params& pp = gen.params();
    p_ = {pp.at("epoch_lo"),   pp.at("epoch_hi"),  pp.at("bias_amp"), pp.at("spike_prob"),
          pp.at("tease_prob"), pp.at("swap_prob"), pp.at("spike_lo"), pp.at("spike_hi"),
          pp.at("spike_add"),  pp.at("tease_lo"),  pp.at("tease_hi")};
    epoch_ = rnd_.uniform(p_.epoch_lo, p_.epoch_hi);
  }

  SignedCommand operator()(double t) {
    epoch_ = epoch_ - TICK;
    if (epoch_ <= 0) new_epoch();

    // Also in the tick in which the event began.
    if (ev_left_ > 0) {
      ev_left_ = ev_left_ - TICK;
    } else {
      event_ = Event::None;
    }

    // Only what reads the time sees the warp; the core's countdowns count
    // calls, so it advances one tick per call whatever w is.
    const double factor = 1.0 + i_drift_(t);
    const double w = t * factor;
    SignedCommand out = core_(w);

    out.ls = adj(out.ls, t);
    out.rs = adj(out.rs, t);

    if (event_ == Event::Pause) {
      out.ls = 0;
      out.rs = 0;
    } else if (event_ == Event::Spike) {
      out.ls = gen_.clamp(out.ls + p_.spike_add);
      out.rs = gen_.clamp(out.rs + p_.spike_add);
    }

    if (swap_) out = {out.rs, out.rd, out.ls, out.ld};
    return out;
  }

 private:
  // Draws, in this order: epoch length, bias, roll, and for a spike or a
  // pause its length. The thresholds are cumulative, so probabilities that
  // add up past 1 leave the later events less room, or none.
  void new_epoch() {
    epoch_ = rnd_.uniform(p_.epoch_lo, p_.epoch_hi);
    bias_ = rnd_.uniform(-p_.bias_amp, p_.bias_amp);
    const double roll = rnd_.random();
    const double t_spike = p_.spike_prob;
    const double t_tease = t_spike + p_.tease_prob;
    const double t_swap = t_tease + p_.swap_prob;
    if (roll < t_spike) {
      event_ = Event::Spike;
      ev_left_ = rnd_.uniform(p_.spike_lo, p_.spike_hi);
    } else if (roll < t_tease) {
      event_ = Event::Pause;
      ev_left_ = rnd_.uniform(p_.tease_lo, p_.tease_hi);
    } else if (roll < t_swap) {
      swap_ = !swap_;
      event_ = Event::None;
    } else {
      event_ = Event::None;
    }
  }

  // A stopped side stays stopped; a running one takes the epoch's bias and
  // the centre drift at the tick's own, unwarped time.
  int adj(int s, double t) const {
    if (s <= 0) return 0;
    const double biased = s + bias_;
    return gen_.clamp(biased + c_drift_(t));
  }

  const MotionGen& gen_;
  Random rnd_;
  Drift c_drift_;
  Drift i_drift_;
  TickFn core_;
  EpochParams p_{};

  double epoch_ = 0.0;
  double bias_ = 0.0;
  bool swap_ = false;
  Event event_ = Event::None;
  double ev_left_ = 0.0;
};

}  // namespace

TickFn MotionGen::build_b(const std::string& motion, const BigInt& seed) {
  const Params& pp = params();
  Random rnd(seed_xor(seed, 0xB00B));
  // Both drifts draw for every motion, also where the core ignores the time.
  Drift c_drift(rnd, pp.at("c_drift_period"), pp.at("c_drift_amp"));
  Drift i_drift(rnd, pp.at("i_drift_period"), pp.at("i_drift_amp"));
  TickFn core = build_a(motion, seed_xor(seed, 0x5EED));
  return Epochs(*this, std::move(rnd), c_drift, i_drift, std::move(core));
}

}  // namespace motion_gen
