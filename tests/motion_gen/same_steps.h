// The step sequences of the design tests: an effect run for a number of
// steps, and the comparison of two runs.
#pragma once

#include "motion_gen/motion_gen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace motion_gen {

// A design test's effect: the motion and its parameters, the rest of the
// generator's arguments at the tests' usual values.
struct Effect {
  std::string motion;
  wire::Object params;
  BigInt seed = 1;
  double p = 0.37;
  std::int64_t min_v = 20;
  std::int64_t max_v = 80;
};

// The first n steps of a fresh generator of `design` playing `e`.
inline std::vector<StepCommand> steps_of(const std::string& design, const Effect& e, int n) {
  auto gen = build(design, e.motion, e.p, e.min_v, e.max_v, e.seed, &e.params);
  std::vector<StepCommand> out;
  for (int i = 0; i < n; ++i) out.push_back(gen->step());
  return out;
}

// Equal step sequences, or the first tick at which they part.
inline testing::AssertionResult same_steps(const std::vector<StepCommand>& a,
                                           const std::vector<StepCommand>& b) {
  if (a.size() != b.size()) return testing::AssertionFailure() << "lengths differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) {
      return testing::AssertionFailure()
             << "tick " << i + 1 << ": (" << a[i].ls << ", " << a[i].lccw << ", " << a[i].rs << ", "
             << a[i].rccw << ") vs (" << b[i].ls << ", " << b[i].lccw << ", " << b[i].rs << ", "
             << b[i].rccw << ")";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace motion_gen
