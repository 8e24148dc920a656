// Parameter schema and resolved parameters of the generator.
#pragma once

#include "wire/value.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace motion_gen {

// A number that keeps its kind (integer or real), as the schema tables write
// it. No output of the generator depends on the kind.
struct Number {
  double value;
  bool is_int;
  bool operator==(const Number&) const = default;
};

// What the schema says of one tunable parameter: its display label, its
// default, the range [min, max] a value is held within, and the step a
// control moves it by.
struct ParamRange {
  std::string label;
  Number def;
  Number min;
  Number max;
  Number step;
};

// Key -> its range, in the table's order.
using Schema = std::vector<std::pair<std::string, const ParamRange*>>;

// Resolved parameters: exactly the keys of one schema entry, in its order.
class Params {
 public:
  Params() = default;
  explicit Params(std::vector<std::pair<std::string, Number>> items) : items_(std::move(items)) {}

  // The value of a key of the entry; throws std::out_of_range otherwise.
  double at(std::string_view key) const;
  const Number* find(std::string_view key) const;
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, Number>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Number>> items_;
};

}  // namespace motion_gen
