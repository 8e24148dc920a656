// Design A: the motions as recorded from real play. "sawa" and "kosu" drive
// both rotors from one source; "kori" and "kari" run each side on a source of
// its own, seeded from a fixed function of the seed.
//
// Parameters, the centre speed and the range never change after
// construction, so every tick function reads them once, at build time.
#include "motion_gen/motion_gen.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace motion_gen {

namespace {

struct Speed {
  int s;
  int dir;
};

// Fixed-capacity FIFO of a side's past results; never allocates after build.
class History {
 public:
  explicit History(std::size_t capacity) : buf_(capacity) {}
  void push(Speed v) {
    buf_[head_] = v;
    head_ = (head_ + 1) % buf_.size();
    if (size_ < buf_.size()) ++size_;
  }
  // The entry pushed `back` pushes ago (0: the newest); back < size().
  Speed back(std::size_t back) const {
    return buf_[(head_ + buf_.size() - 1 - back) % buf_.size()];
  }
  void pop_oldest() { --size_; }
  Speed oldest() const { return back(size_ - 1); }
  std::size_t size() const { return size_; }

 private:
  std::vector<Speed> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Both rotors at one speed, turning opposite ways; running stretches of
// random length alternate with pauses that begin by chance, the speed
// follows a slow drift, the direction reverses on a random countdown.
class Sawa {
 public:
  Sawa(const MotionGen& g, std::shared_ptr<Random> rnd)
      : g_(g),
        rnd_(rnd),
        c_(g.c()),
        pause_prob_(g.params().at("pause_prob")),
        pause_lo_(g.params().at("pause_lo")),
        pause_hi_(g.params().at("pause_hi")),
        on_lo_(g.params().at("on_lo")),
        on_hi_(g.params().at("on_hi")),
        drift_(*rnd, g.params().at("drift_period"), g.params().at("drift_amp")),
        rev_(rnd, g.params().at("rev_lo"), g.params().at("rev_hi")) {
    left_ = rnd_->uniform(on_lo_, on_hi_);
  }

  SignedCommand operator()(double t) {
    left_ = left_ - TICK;
    if (left_ <= 0) {
      if (on_ && rnd_->random() < pause_prob_) {
        on_ = false;
        left_ = rnd_->uniform(pause_lo_, pause_hi_);
      } else {
        // After a pause, or when the draw keeps it running: a new stretch.
        on_ = true;
        left_ = rnd_->uniform(on_lo_, on_hi_);
      }
    }
    if (rev_.step(TICK)) dir_ = -dir_;
    const int s = on_ ? g_.clamp(c_ + drift_(t)) : 0;
    return SignedCommand{s, dir_, s, -dir_};
  }

 private:
  const MotionGen& g_;
  std::shared_ptr<Random> rnd_;
  double c_, pause_prob_, pause_lo_, pause_hi_, on_lo_, on_hi_;
  Drift drift_;
  Timer rev_;
  int dir_ = 1;
  bool on_ = true;
  double left_;
};

// Both rotors the same way; the left side runs at the centre plus fresh
// noise every tick and pauses at random intervals, the right side repeats
// the left a fixed number of ticks later.
class Kosu {
 public:
  Kosu(const MotionGen& g, std::shared_ptr<Random> rnd)
      : g_(g),
        rnd_(rnd),
        c_(g.c()),
        pause_lo_(g.params().at("pause_lo")),
        pause_hi_(g.params().at("pause_hi")),
        run_lo_(g.params().at("run_lo")),
        run_hi_(g.params().at("run_hi")),
        noise_amp_(g.params().at("noise_amp")),
        rev_(rnd, g.params().at("rev_lo"), g.params().at("rev_hi")),
        next_(rnd_->uniform(run_lo_, run_hi_)),
        off_ticks_(lag_ticks(*rnd_, g.params().at("phase_lo"), g.params().at("phase_hi"))),
        hist_cap_(std::max<std::size_t>(40, off_ticks_ + 2)),
        // One slot beyond the cap: the tick appends before it trims.
        hist_(hist_cap_ + 1) {}

  SignedCommand operator()(double) {
    next_ = next_ - TICK;
    if (pause_ > 0) {
      pause_ = pause_ - TICK;
    } else if (next_ <= 0) {
      pause_ = rnd_->uniform(pause_lo_, pause_hi_);
      next_ = rnd_->uniform(run_lo_, run_hi_);
    }
    if (rev_.step(TICK)) dir_ = -dir_;
    const int s = pause_ > 0 ? 0 : g_.clamp(c_ + rnd_->uniform(-noise_amp_, noise_amp_));

    hist_.push(Speed{s, dir_});
    const Speed r = hist_.size() > off_ticks_ ? hist_.back(off_ticks_) : Speed{s, dir_};
    if (hist_.size() > hist_cap_) hist_.pop_oldest();
    return SignedCommand{s, dir_, r.s, r.dir};
  }

 private:
  static std::size_t lag_ticks(Random& rnd, double lo, double hi) {
    const double n = std::nearbyint(rnd.uniform(lo, hi) / TICK);
    return n < 1 ? 1 : static_cast<std::size_t>(n);
  }

  const MotionGen& g_;
  std::shared_ptr<Random> rnd_;
  double c_, pause_lo_, pause_hi_, run_lo_, run_hi_, noise_amp_;
  Timer rev_;
  int dir_ = 1;
  double pause_ = 0.0;
  double next_;
  std::size_t off_ticks_;
  std::size_t hist_cap_;
  History hist_;
};

// One "kori" side: holds near the centre alternate with weaker dips, and the
// direction reverses on a rhythm of its own.
class KoriSide {
 public:
  KoriSide(const MotionGen& g, const BigInt& sd)
      : g_(g),
        r2_(sd),
        c_(g.c()),
        hold_lo_(g.params().at("hold_lo")),
        hold_hi_(g.params().at("hold_hi")),
        dip_lo_(g.params().at("dip_lo")),
        dip_hi_(g.params().at("dip_hi")),
        rev_lo_(g.params().at("rev_lo")),
        rev_hi_(g.params().at("rev_hi")),
        hold_noise_(g.params().at("hold_noise")),
        dip_ratio_(g.params().at("dip_ratio")) {
    left_ = r2_.uniform(hold_lo_, hold_hi_);
    rev_ = r2_.uniform(rev_lo_, rev_hi_);
  }

  Speed operator()() {
    left_ = left_ - TICK;
    rev_ = rev_ - TICK;
    if (rev_ <= 0) {
      dir_ = -dir_;
      rev_ = r2_.uniform(rev_lo_, rev_hi_);
    }
    if (left_ <= 0) {
      hold_ = !hold_;
      left_ = hold_ ? r2_.uniform(hold_lo_, hold_hi_) : r2_.uniform(dip_lo_, dip_hi_);
    }
    // The tick that ends a phase already reports the next one.
    const double base = hold_ ? c_ + r2_.uniform(-hold_noise_, hold_noise_) : c_ * dip_ratio_;
    return Speed{g_.clamp(base), dir_};
  }

 private:
  const MotionGen& g_;
  Random r2_;
  double c_, hold_lo_, hold_hi_, dip_lo_, dip_hi_, rev_lo_, rev_hi_, hold_noise_, dip_ratio_;
  int dir_ = 1;
  bool hold_ = true;
  double left_;
  double rev_;
};

// Two independent beats; the right one reaches the output `warm` ticks late
// and shows a stopped clockwise rotor until then.
class Kori {
 public:
  Kori(const MotionGen& g, Random& rnd, const BigInt& seed)
      : left_m_(g, seed * 7 + 1),
        right_m_(g, seed * 13 + 5),
        warm_(warm_ticks(rnd, g.params().at("phase_lo"), g.params().at("phase_hi"))),
        // One slot beyond warm: the tick appends before it takes the oldest.
        rq_(warm_ + 1) {}

  SignedCommand operator()(double) {
    const Speed l = left_m_();
    rq_.push(right_m_());
    Speed r{0, 1};
    if (rq_.size() > warm_) {
      r = rq_.oldest();
      rq_.pop_oldest();
    }
    return SignedCommand{l.s, l.dir, r.s, r.dir};
  }

 private:
  static std::size_t warm_ticks(Random& rnd, double lo, double hi) {
    const double n = std::nearbyint(rnd.uniform(lo, hi) / 0.09);
    return n < 1 ? 1 : static_cast<std::size_t>(n);
  }

  KoriSide left_m_;
  KoriSide right_m_;
  std::size_t warm_;
  History rq_;
};

// One "kari" side: bursts of quick reversals whose speed follows a slow
// noise curve, alternating with rests at speed 0. The reversal countdown
// stands still through a rest.
class KariSide {
 public:
  KariSide(const MotionGen& g, const BigInt& sd, double t_off)
      : g_(g),
        r2_(sd),
        c_(g.c()),
        burst_lo_(g.params().at("burst_lo")),
        burst_hi_(g.params().at("burst_hi")),
        rest_lo_(g.params().at("rest_lo")),
        rest_hi_(g.params().at("rest_hi")),
        rev_lo_(g.params().at("rev_lo")),
        rev_hi_(g.params().at("rev_hi")),
        noise_(r2_, g.params().at("noise_period"), g.params().at("noise_amp")),
        t_off_(t_off) {
    left_ = r2_.uniform(burst_lo_, burst_hi_);
    rev_ = r2_.uniform(rev_lo_, rev_hi_);
  }

  Speed operator()(double t) {
    left_ = left_ - TICK;
    if (burst_) {
      rev_ = rev_ - TICK;
      if (rev_ <= 0) {
        dir_ = -dir_;
        rev_ = r2_.uniform(rev_lo_, rev_hi_);
      }
      if (left_ <= 0) {
        burst_ = false;
        left_ = r2_.uniform(rest_lo_, rest_hi_);
      }
      // The tick that ends a burst still reports the burst speed.
      return Speed{g_.clamp(c_ + noise_(t + t_off_)), dir_};
    }
    if (left_ <= 0) {
      burst_ = true;
      left_ = r2_.uniform(burst_lo_, burst_hi_);
    }
    return Speed{0, dir_};
  }

 private:
  const MotionGen& g_;
  Random r2_;
  double c_, burst_lo_, burst_hi_, rest_lo_, rest_hi_, rev_lo_, rev_hi_;
  Drift noise_;
  double t_off_;
  int dir_ = 1;
  bool burst_ = true;
  double left_;
  double rev_;
};

class Kari {
 public:
  Kari(const MotionGen& g, const BigInt& seed)
      : left_s_(g, seed * 3 + 11, 0.0), right_s_(g, seed * 17 + 29, 37.0) {}

  SignedCommand operator()(double t) {
    const Speed l = left_s_(t);
    const Speed r = right_s_(t);
    return SignedCommand{l.s, l.dir, r.s, r.dir};
  }

 private:
  KariSide left_s_;
  KariSide right_s_;
};

// std::function needs a copyable target; the motions own large sources and
// are built in place, so hand it a shared handle.
template <class Motion>
TickFn as_tick(std::shared_ptr<Motion> m) {
  return [m = std::move(m)](double t) { return (*m)(t); };
}

}  // namespace

TickFn MotionGen::build_a(const std::string& motion, const BigInt& seed) {
  auto rnd = std::make_shared<Random>(seed);
  if (motion == "sawa") return as_tick(std::make_shared<Sawa>(*this, rnd));
  if (motion == "kosu") return as_tick(std::make_shared<Kosu>(*this, rnd));
  if (motion == "kori") return as_tick(std::make_shared<Kori>(*this, *rnd, seed));
  return as_tick(std::make_shared<Kari>(*this, seed));
}

}  // namespace motion_gen
