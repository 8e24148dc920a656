/*
 * Looks parameters up by a linear scan in stored order; find gives null for an absent key, at
 * throws std::out_of_range naming it.
 */
#include "motion_gen/params.h"

#include <stdexcept>

namespace motion_gen {

const Number* Params::find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

double Params::at(std::string_view key) const {
  const Number* v = find(key);
  if (v == nullptr) throw std::out_of_range("no parameter " + std::string(key));
  return v->value;
}

}  // namespace motion_gen
