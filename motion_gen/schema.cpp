/*
 * Builds the parameter tables once and answers lookups into them. Tables owns every ParamRange and
 * assembles schema parts per design and motion. entries() joins those parts into one key list for
 * each design A to D of each motion, with the common part last. param_schema keeps one static
 * Tables alive for the process, so the range pointers held by each Schema stay valid.
 * resolve_params starts from an entry's defaults and lays the caller's values over them, each
 * converted to real and clamped into its key's range.
 */
#include "motion_gen/schema.h"

#include "wire/convert.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace motion_gen {

namespace {

constexpr Number I(int v) { return Number{static_cast<double>(v), true}; }
constexpr Number R(double v) { return Number{v, false}; }

using Pair = std::pair<Number, Number>;

// Owns every parameter range; a deque keeps their addresses stable while the
// schema parts take pointers to them.
struct Tables {
  // p_ hands out &records.back(); push_back on a deque leaves earlier elements in place, so every
  // pointer handed out stays valid while the Tables lives.
  std::deque<ParamRange> records;

  // Designs A and B share the a_* part of their motion; b_extra is added only for B, and common is
  // appended to every entry.
  Schema a_sawa, a_kosu, a_kori, a_kari, b_extra, common;
  // Parts keyed by motion name, found by by_motion with a linear search.
  std::vector<std::pair<std::string, Schema>> c_schemas, d_schemas;

  // Each call makes a new record, even for a label or key seen before. Two parts that both list
  // "rev_lo" therefore own separate ranges with their own defaults and bounds.
  const ParamRange* p_(std::string label, Number def, Number lo, Number hi, Number step) {
    records.push_back(ParamRange{std::move(label), def, lo, hi, step});
    return &records.back();
  }

  // Design C's fifteen keys for one motion. Only the defaults of attack, sustain, reversal, pause
  // and the two hand weights vary by motion; `hands` fills hand_both and then hand_left. For
  // "sawa", atk_lo defaults to 0.4 and atk_hi to 0.6, while every bound and the other defaults are
  // the same for all motions.
  Schema c_schema(Pair atk, Pair sus, Pair rev, Pair pause, Pair hands) {
    return {
        {"atk_lo", p_("立ち上がり 最短(s)", atk.first, R(0.05), R(2.0), R(0.05))},
        {"atk_hi", p_("立ち上がり 最長(s)", atk.second, R(0.05), R(3.0), R(0.05))},
        {"sus_lo", p_("持続 最短(s)", sus.first, R(0.2), R(10.0), R(0.1))},
        {"sus_hi", p_("持続 最長(s)", sus.second, R(0.2), R(15.0), R(0.1))},
        {"rev_lo", p_("反転間隔 最短(s)", rev.first, R(0.09), R(6.0), R(0.01))},
        {"rev_hi", p_("反転間隔 最長(s)", rev.second, R(0.09), R(8.0), R(0.01))},
        {"rel_lo", p_("抜き(release) 最短(s)", R(0.1), R(0.05), R(1.5), R(0.05))},
        {"rel_hi", p_("抜き(release) 最長(s)", R(0.3), R(0.05), R(2.0), R(0.05))},
        {"pause_lo", p_("ひと呼吸 最短(s)", pause.first, R(0.0), R(3.0), R(0.05))},
        {"pause_hi", p_("ひと呼吸 最長(s)", pause.second, R(0.0), R(5.0), R(0.05))},
        {"sus_decay", p_("持続中の減衰率", R(0.12), R(0.0), R(0.5), R(0.01))},
        {"noise_amp", p_("速度ノイズ振幅(±)", I(3), I(0), I(15), R(0.5))},
        {"rest_ratio", p_("休み側の添え速度比", R(0.35), R(0.0), R(1.0), R(0.05))},
        {"hand_both", p_("両手の重み", hands.first, R(0.0), R(1.0), R(0.01))},
        {"hand_left", p_("左手の重み", hands.second, R(0.0), R(1.0), R(0.01))},
    };
  }

  // The order of keys in each list is the order they keep in the entries and in the resolved
  // Params.
  Tables() {
    a_sawa = {
        {"drift_period", p_("速度ドリフト周期(s)", I(8), I(2), I(30), R(0.5))},
        {"drift_amp", p_("速度ドリフト振幅", I(5), I(0), I(25), R(0.5))},
        {"rev_lo", p_("反転間隔 最短(s)", R(1.5), R(0.2), I(10), R(0.1))},
        {"rev_hi", p_("反転間隔 最長(s)", R(4.0), R(0.2), I(12), R(0.1))},
        {"on_lo", p_("動作継続 最短(s)", I(3), R(0.5), I(15), R(0.5))},
        {"on_hi", p_("動作継続 最長(s)", I(6), R(0.5), I(20), R(0.5))},
        {"pause_prob", p_("休止に入る確率", R(0.55), R(0.0), R(1.0), R(0.05))},
        {"pause_lo", p_("休止 最短(s)", R(0.3), R(0.0), R(3.0), R(0.1))},
        {"pause_hi", p_("休止 最長(s)", R(0.8), R(0.0), R(5.0), R(0.1))},
    };
    a_kosu = {
        {"rev_lo", p_("反転間隔 最短(s)", R(0.5), R(0.1), R(3.0), R(0.05))},
        {"rev_hi", p_("反転間隔 最長(s)", R(0.9), R(0.1), R(4.0), R(0.05))},
        {"run_lo", p_("休止までの間隔 最短(s)", I(4), R(0.5), I(20), R(0.5))},
        {"run_hi", p_("休止までの間隔 最長(s)", I(8), R(0.5), I(30), R(0.5))},
        {"pause_lo", p_("休止 最短(s)", R(0.2), R(0.0), R(2.0), R(0.05))},
        {"pause_hi", p_("休止 最長(s)", R(0.4), R(0.0), R(3.0), R(0.05))},
        {"phase_lo", p_("右の位相遅れ 最短(s)", R(0.2), R(0.0), R(1.5), R(0.05))},
        {"phase_hi", p_("右の位相遅れ 最長(s)", R(0.4), R(0.0), R(2.0), R(0.05))},
        {"noise_amp", p_("速度ノイズ振幅(±)", I(3), I(0), I(15), R(0.5))},
    };
    a_kori = {
        {"hold_lo", p_("保持(ON) 最短(s)", R(0.6), R(0.1), R(4.0), R(0.1))},
        {"hold_hi", p_("保持(ON) 最長(s)", R(1.2), R(0.1), R(5.0), R(0.1))},
        {"dip_lo", p_("弱め(dip) 最短(s)", R(0.2), R(0.05), R(2.0), R(0.05))},
        {"dip_hi", p_("弱め(dip) 最長(s)", R(0.4), R(0.05), R(3.0), R(0.05))},
        {"rev_lo", p_("反転間隔 最短(s)", I(1), R(0.2), R(6.0), R(0.1))},
        {"rev_hi", p_("反転間隔 最長(s)", I(2), R(0.2), R(8.0), R(0.1))},
        {"hold_noise", p_("保持中の速度ノイズ(±)", I(10), I(0), I(25), I(1))},
        {"dip_ratio", p_("弱め時の速度比", R(0.4), R(0.0), R(1.0), R(0.05))},
        {"phase_lo", p_("左右位相ずれ 最短(s)", R(0.3), R(0.0), R(2.0), R(0.05))},
        {"phase_hi", p_("左右位相ずれ 最長(s)", R(0.6), R(0.0), R(3.0), R(0.05))},
    };
    a_kari = {
        {"burst_lo", p_("バースト 最短(s)", R(0.3), R(0.1), R(3.0), R(0.05))},
        {"burst_hi", p_("バースト 最長(s)", R(0.6), R(0.1), R(4.0), R(0.05))},
        {"rest_lo", p_("短休止 最短(s)", R(0.2), R(0.0), R(3.0), R(0.05))},
        {"rest_hi", p_("短休止 最長(s)", R(0.5), R(0.0), R(4.0), R(0.05))},
        {"rev_lo", p_("反転間隔 最短(s)", R(0.27), R(0.09), R(2.0), R(0.01))},
        {"rev_hi", p_("反転間隔 最長(s)", R(0.45), R(0.09), R(2.5), R(0.01))},
        {"noise_period", p_("速度ノイズ周期(s)", R(1.2), R(0.3), R(10.0), R(0.1))},
        {"noise_amp", p_("速度ノイズ振幅", I(8), I(0), I(20), R(0.5))},
    };
    b_extra = {
        {"epoch_lo", p_("エポック長 最短(s)", I(10), I(3), I(40), I(1))},
        {"epoch_hi", p_("エポック長 最長(s)", I(20), I(5), I(60), I(1))},
        {"bias_amp", p_("エポックごと速度バイアス(±)", I(8), I(0), I(25), I(1))},
        {"c_drift_period", p_("中心速度ドリフト周期(s)", I(16), I(4), I(60), I(1))},
        {"c_drift_amp", p_("中心速度ドリフト振幅(±)", I(10), I(0), I(25), I(1))},
        {"i_drift_period", p_("反転リズム伸縮周期(s)", I(14), I(4), I(60), I(1))},
        {"i_drift_amp", p_("反転リズム伸縮率(±)", R(0.22), R(0.0), R(0.6), R(0.02))},
        {"spike_prob", p_("微スパイク確率", R(0.3), R(0.0), R(1.0), R(0.05))},
        {"tease_prob", p_("焦らし(長休止)確率", R(0.3), R(0.0), R(1.0), R(0.05))},
        {"swap_prob", p_("左右役割交代 確率", R(0.25), R(0.0), R(1.0), R(0.05))},
        {"spike_lo", p_("スパイク長 最短(s)", R(0.25), R(0.09), R(2.0), R(0.01))},
        {"spike_hi", p_("スパイク長 最長(s)", R(0.4), R(0.09), R(2.5), R(0.01))},
        {"spike_add", p_("スパイク加算速度", I(15), I(0), I(40), I(1))},
        {"tease_lo", p_("焦らし 最短(s)", R(1.0), R(0.2), R(5.0), R(0.1))},
        {"tease_hi", p_("焦らし 最長(s)", R(2.0), R(0.2), R(8.0), R(0.1))},
    };
    c_schemas = {
        {"sawa", c_schema({R(0.4), R(0.6)}, {I(3), I(6)}, {R(1.5), I(4)}, {R(0.3), R(0.7)},
                          {R(0.8), R(0.1)})},
        {"kosu", c_schema({R(0.2), R(0.35)}, {R(1.5), I(3)}, {R(0.5), R(0.9)}, {R(0.25), R(0.5)},
                          {R(0.6), R(0.2)})},
        {"kori", c_schema({R(0.15), R(0.3)}, {R(0.8), R(1.5)}, {I(1), I(2)}, {R(0.2), R(0.5)},
                          {R(0.34), R(0.33)})},
        {"kari", c_schema({R(0.1), R(0.2)}, {R(0.5), R(1.2)}, {R(0.27), R(0.45)}, {R(0.4), R(1.0)},
                          {R(0.2), R(0.4)})},
    };
    d_schemas = {
        {"sawa",
         {
             {"rev_period", p_("反転周期(s)", I(3), R(0.3), R(10.0), R(0.1))},
             {"jitter", p_("周期ジッター(±率)", R(0.1), R(0.0), R(0.5), R(0.01))},
         }},
        {"kosu",
         {
             {"rev_period", p_("反転周期(s)", R(0.7), R(0.2), R(3.0), R(0.05))},
             {"jitter", p_("周期ジッター(±率)", R(0.1), R(0.0), R(0.5), R(0.01))},
         }},
        {"kori",
         {
             {"cycle_period", p_("1拍の周期(s)", R(1.3), R(0.3), R(5.0), R(0.05))},
             {"on_time", p_("保持(ON)時間(s)", R(1.0), R(0.1), R(4.0), R(0.05))},
             {"dip_ratio", p_("弱め時の速度比", R(0.4), R(0.0), R(1.0), R(0.05))},
             {"r_offset", p_("右の開始遅れ(s)", R(0.65), R(0.0), R(3.0), R(0.05))},
         }},
        {"kari",
         {
             {"cycle_period", p_("バースト+休止の周期(s)", R(0.9), R(0.2), R(4.0), R(0.05))},
             {"burst_len", p_("バースト長(s)", R(0.45), R(0.09), R(3.0), R(0.01))},
             {"rev_period", p_("バースト中の反転周期(s)", R(0.27), R(0.09), R(2.0), R(0.01))},
             {"r_offset", p_("右の開始遅れ(s)", R(0.45), R(0.0), R(3.0), R(0.05))},
         }},
    };
    common = {
        {"max_scale", p_("速度レンジ上限係数(MAX×)", R(1.0), R(0.1), R(1.0), R(0.05))},
    };
  }

  // Any motion other than the first three gets a_kari, so an unknown name does not fail here.
  // entries() passes only names from MOTIONS.
  const Schema& a_part(std::string_view motion) const {
    if (motion == "sawa") return a_sawa;
    if (motion == "kosu") return a_kosu;
    if (motion == "kori") return a_kori;
    return a_kari;
  }

  // Throws std::logic_error when the motion has no part. Every name in MOTIONS has both a C part
  // and a D part, so entries() never reaches the throw.
  static const Schema& by_motion(const std::vector<std::pair<std::string, Schema>>& parts,
                                 std::string_view motion) {
    for (const auto& [m, part] : parts) {
      if (m == motion) return part;
    }
    throw std::logic_error("no schema part for motion");
  }

  // Yields four entries per motion, sixteen in all. cat copies (key, pointer) pairs, so each entry
  // still points into records. For example, B with "sawa" has 9 a_sawa keys, 15 b_extra keys and 1
  // common key, 25 in all.
  std::vector<ParamSchema::Entry> entries() const {
    auto cat = [](std::initializer_list<const Schema*> parts) {
      Schema out;
      for (const Schema* part : parts) out.insert(out.end(), part->begin(), part->end());
      return out;
    };
    std::vector<ParamSchema::Entry> out;
    for (std::string_view m : MOTIONS) {
      const std::string motion(m);
      out.push_back({"A", motion, cat({&a_part(m), &common})});
      out.push_back({"B", motion, cat({&a_part(m), &b_extra, &common})});
      out.push_back({"C", motion, cat({&by_motion(c_schemas, m), &common})});
      out.push_back({"D", motion, cat({&by_motion(d_schemas, m), &common})});
    }
    return out;
  }
};

}  // namespace

// Exact, case-sensitive match against the four names.
bool is_design(std::string_view name) {
  return std::find(DESIGNS.begin(), DESIGNS.end(), name) != DESIGNS.end();
}

bool is_motion(std::string_view name) {
  return std::find(MOTIONS.begin(), MOTIONS.end(), name) != MOTIONS.end();
}

// Linear scan of the sixteen entries; the first match wins.
const Schema* ParamSchema::find(std::string_view design, std::string_view motion) const {
  for (const Entry& e : entries_) {
    if (e.design == design && e.motion == motion) return &e.keys;
  }
  return nullptr;
}

const Schema& ParamSchema::at(std::string_view design, std::string_view motion) const {
  const Schema* keys = find(design, motion);
  if (keys == nullptr) {
    throw std::out_of_range("no parameter schema for design " + std::string(design) + ", motion " +
                            std::string(motion));
  }
  return *keys;
}

// Function-local statics are built on the first call, and the language makes that start-up
// thread-safe. tables is declared first, so it outlives schema, whose Schema pointers refer to
// tables.records.
const ParamSchema& param_schema() {
  static const Tables tables;
  static const ParamSchema schema(tables.entries());
  return schema;
}

Params resolve_params(const std::string& design, const std::string& motion,
                      const wire::Object* params) {
  const Schema& keys = param_schema().at(design, motion);
  std::vector<std::pair<std::string, Number>> items;
  items.reserve(keys.size());
  // Defaults first, in schema order, so every key is present even if the caller gives none.
  for (const auto& [key, range] : keys) items.emplace_back(key, range->def);
  if (params == nullptr || params->empty()) return Params(std::move(items));

  for (const auto& [key, value] : *params) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i].first != key) ++i;
    if (i == keys.size()) continue;
    const ParamRange& range = *keys[i].second;

    double v;
    try {
      // Any other conversion error keeps the default (see the comment below).
      v = wire::to_real(value);
    } catch (const wire::ConversionError& e) {
      // Only a number too large for a real fails the call; anything else
      // that does not spell a number keeps the default.
      if (e.kind() == wire::ConversionError::Kind::Overflow) throw;
      continue;
    }
    // Strict comparisons: NaN falls to min, and a value equal to a bound
    // takes the bound itself, with the bound's kind.
    Number x = v > range.min.value ? Number{v, false} : range.min;
    items[i].second = x.value < range.max.value ? x : range.max;
  }
  return Params(std::move(items));
}

}  // namespace motion_gen
