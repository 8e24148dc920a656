// Fixed data of the motion generator: the step length, the design and motion
// names with their display labels, the strength presets and the parameter
// schema, plus resolve_params, which lays a command's effect parameters over
// the defaults of one (design, motion) entry.
// Any thread: the tables are built once and never change; resolve_params is
// a pure function of its arguments.
#pragma once

#include "motion_gen/params.h"
#include "wire/value.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace motion_gen {

// Length of one generator step, s. Every countdown and clock of the designs
// moves by it once per step.
inline constexpr double TICK = 0.09;

inline constexpr std::array<std::string_view, 4> DESIGNS{"A", "B", "C", "D"};
inline constexpr std::array<std::string_view, 4> MOTIONS{"sawa", "kosu", "kori", "kari"};

using Label = std::pair<std::string_view, std::string_view>;

// Display labels; published as data, read by nothing in the generator.
inline constexpr std::array<Label, 4> MOTION_LABELS{{
    {"sawa", "さわさわ"},
    {"kosu", "こすこす"},
    {"kori", "こりこり"},
    {"kari", "かりかり"},
}};
inline constexpr std::array<Label, 4> DESIGN_LABELS{{
    {"A", "実データ忠実"},
    {"B", "飽き対策特化"},
    {"C", "人の手フレーズ"},
    {"D", "シンプル・メリハリ"},
}};

struct Strength {
  std::string_view label;
  double p;
};
inline constexpr std::array<Strength, 4> STRENGTHS{{
    {"やさしく", 0.1},
    {"ふつうに", 0.37},
    {"つよめに", 0.63},
    {"かなりつよめに", 0.9},
}};

bool is_design(std::string_view name);
bool is_motion(std::string_view name);

// (design, motion) -> its parameter keys in order. Entries come in the order
// they were filled: for each motion of MOTIONS, designs A, B, C, D.
class ParamSchema {
 public:
  struct Entry {
    std::string design;
    std::string motion;
    Schema keys;
  };

  explicit ParamSchema(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // nullptr for a pair without an entry.
  const Schema* find(std::string_view design, std::string_view motion) const;
  // Throws std::out_of_range for a pair without an entry.
  const Schema& at(std::string_view design, std::string_view motion) const;

  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Built on first use; the parameter records live as long as the process.
const ParamSchema& param_schema();
inline const ParamSchema& PARAM_SCHEMA = param_schema();

// The resolved parameters of one entry: every key with its default, or with
// the caller's value converted to real and clamped into the key's range.
// Keys the entry lacks are passed over; values that do not convert (type or
// value error) leave the default. An integer too large for a real throws
// wire::OverflowError; a pair without an entry throws std::out_of_range.
// params == nullptr or an empty object gives the defaults.
Params resolve_params(const std::string& design, const std::string& motion,
                      const wire::Object* params);

}  // namespace motion_gen
