// Design C: placeholder until its builder lands.
#include "motion_gen/motion_gen.h"

#include <stdexcept>

namespace motion_gen {

TickFn MotionGen::build_c(const std::string&, const BigInt&) {
  throw std::logic_error("design C is not built yet");
}

}  // namespace motion_gen
