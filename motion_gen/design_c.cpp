// Design C: hand phrases. Every phrase rises (attack), holds with a slight
// decay (sustain), falls (release) and rests (pause); a hand chosen per
// phrase plays it with both rotors or with one while the other idles. The
// direction reverses on a countdown of its own, independent of the phrases.
// All four motions share the machine; only "sawa" turns the right rotor
// against the left.
#include "motion_gen/motion_gen.h"
#include "motion_gen/random.h"
#include "motion_gen/schema.h"

#include <algorithm>

namespace motion_gen {

namespace {

enum class Phase { Attack, Sustain, Release, Pause };
enum class Hand { Both, Left, Right };

class Phrases {
 public:
  Phrases(const MotionGen& gen, const BigInt& rnd_seed, bool opposite)
      : gen_(gen), rnd_(rnd_seed), opposite_(opposite) {
    const Params& pp = gen.params();
    atk_lo_ = pp.at("atk_lo");
    atk_hi_ = pp.at("atk_hi");
    sus_lo_ = pp.at("sus_lo");
    sus_hi_ = pp.at("sus_hi");
    rel_lo_ = pp.at("rel_lo");
    rel_hi_ = pp.at("rel_hi");
    pause_lo_ = pp.at("pause_lo");
    pause_hi_ = pp.at("pause_hi");
    rev_lo_ = pp.at("rev_lo");
    rev_hi_ = pp.at("rev_hi");
    sus_decay_ = pp.at("sus_decay");
    noise_amp_ = pp.at("noise_amp");
    rest_ratio_ = pp.at("rest_ratio");
    hand_both_ = pp.at("hand_both");
    hand_left_ = pp.at("hand_left");

    // Build draws, in this order: attack length, reversal interval, hand.
    left_ = rnd_.uniform(atk_lo_, atk_hi_);
    rev_ = rnd_.uniform(rev_lo_, rev_hi_);
    dur_ = left_;
    pick_hand();
  }

  SignedCommand operator()(double) {
    left_ = left_ - TICK;
    rev_ = rev_ - TICK;
    if (rev_ <= 0) {
      dir_ = -dir_;
      rev_ = rnd_.uniform(rev_lo_, rev_hi_);
    }
    // One change per tick, even when the new phase's length is 0 or less:
    // a pause of length 0 still lasts one tick.
    if (left_ <= 0) {
      switch (phase_) {
        case Phase::Attack:
          phase_ = Phase::Sustain;
          left_ = rnd_.uniform(sus_lo_, sus_hi_);
          sus_ = left_;
          break;
        case Phase::Sustain:
          phase_ = Phase::Release;
          left_ = rnd_.uniform(rel_lo_, rel_hi_);
          dur_ = left_;
          break;
        case Phase::Release:
          phase_ = Phase::Pause;
          left_ = rnd_.uniform(pause_lo_, pause_hi_);
          break;
        case Phase::Pause:
          phase_ = Phase::Attack;
          left_ = rnd_.uniform(atk_lo_, atk_hi_);
          dur_ = left_;
          pick_hand();
          break;
      }
    }

    int s = 0;
    int rest = 0;
    if (phase_ != Phase::Pause) {
      const double level = gen_.c() * std::max(0.0, amp());
      const double noise = rnd_.uniform(-noise_amp_, noise_amp_);
      s = gen_.clamp(level + noise);
      rest = gen_.clamp(gen_.c() * rest_ratio_);
    }
    const int ls = hand_ == Hand::Right ? rest : s;
    const int rs = hand_ == Hand::Left ? rest : s;
    return {ls, dir_, rs, opposite_ ? -dir_ : dir_};
  }

 private:
  // The phrase envelope: rises from 0 over the attack, falls from 1 toward
  // 1 - sus_decay over the sustain, and from 1 toward 0 over the release.
  double amp() const {
    switch (phase_) {
      case Phase::Attack: return 1.0 - (left_ / dur_);
      case Phase::Sustain: return 1.0 - sus_decay_ * (1.0 - (left_ / sus_));
      case Phase::Release: return left_ / dur_;
      case Phase::Pause: break;
    }
    return 0.0;
  }

  // One unit draw; "right" takes what the two weights leave, none when they
  // add up to 1 or more.
  void pick_hand() {
    const double r = rnd_.random();
    if (r < hand_both_) {
      hand_ = Hand::Both;
    } else if (r < hand_both_ + hand_left_) {
      hand_ = Hand::Left;
    } else {
      hand_ = Hand::Right;
    }
  }

  const MotionGen& gen_;
  Random rnd_;
  bool opposite_;
  double atk_lo_, atk_hi_, sus_lo_, sus_hi_, rel_lo_, rel_hi_, pause_lo_, pause_hi_;
  double rev_lo_, rev_hi_, sus_decay_, noise_amp_, rest_ratio_, hand_both_, hand_left_;

  Phase phase_ = Phase::Attack;
  double left_ = 0.0;
  double dur_ = 0.0;  // length of the current attack or release
  double sus_ = 0.0;  // length of the current sustain
  int dir_ = 1;
  double rev_ = 0.0;
  Hand hand_ = Hand::Both;
};

}  // namespace

TickFn MotionGen::build_c(const std::string& motion, const BigInt& seed) {
  return Phrases(*this, seed_xor(seed, 0xCAFE), motion == "sawa");
}

}  // namespace motion_gen
