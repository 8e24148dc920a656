// Comparing two generators' step sequences in tests.
#pragma once

#include "motion_gen/motion_gen.h"

#include <gtest/gtest.h>

#include <vector>

namespace motion_gen {

// Equal step sequences, or the first tick at which they part.
inline testing::AssertionResult same_steps(const std::vector<StepCommand>& a,
                                           const std::vector<StepCommand>& b) {
  if (a.size() != b.size()) return testing::AssertionFailure() << "lengths differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) {
      return testing::AssertionFailure()
             << "tick " << i + 1 << ": (" << a[i].ls << ", " << a[i].lccw << ", " << a[i].rs
             << ", " << a[i].rccw << ") vs (" << b[i].ls << ", " << b[i].lccw << ", " << b[i].rs
             << ", " << b[i].rccw << ")";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace motion_gen
