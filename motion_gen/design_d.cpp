// Design D: placeholder until its builder lands.
#include "motion_gen/motion_gen.h"

#include <stdexcept>

namespace motion_gen {

TickFn MotionGen::build_d(const std::string&, const BigInt&) {
  throw std::logic_error("design D is not built yet");
}

}  // namespace motion_gen
