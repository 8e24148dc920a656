// The parameter schema's shape (entries, key orders, kinds) and how
// resolve_params lays a command's parameters over the defaults.
#include "motion_gen/schema.h"

#include "tests/support/shown.h"
#include "wire/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace motion_gen {
namespace {

using wire::Array;
using wire::BigInt;
using wire::Object;
using wire::Value;

// Keys of a schema in its own order, so the comparisons below fail on a wrong order, not only on a
// wrong key set.
std::vector<std::string> keys_of(const Schema& s) {
  std::vector<std::string> out;
  for (const auto& [k, range] : s) out.push_back(k);
  return out;
}

// The same for resolved params, so a result can be compared with its schema's key order.
std::vector<std::string> keys_of(const Params& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : p.items()) out.push_back(k);
  return out;
}

Number I(int v) { return Number{static_cast<double>(v), true}; }
Number R(double v) { return Number{v, false}; }

// Sixteen entries are four designs by four motions, laid out motion by motion: all four designs of
// sawa first.
TEST(ParamSchema, HasSixteenEntriesFilledMotionByMotion) {
  ASSERT_EQ(PARAM_SCHEMA.size(), 16u);
  std::vector<std::string> order;
  for (const auto& e : PARAM_SCHEMA.entries()) order.push_back(e.design + "/" + e.motion);
  EXPECT_EQ(order,
            (std::vector<std::string>{"A/sawa", "B/sawa", "C/sawa", "D/sawa", "A/kosu", "B/kosu",
                                      "C/kosu", "D/kosu", "A/kori", "B/kori", "C/kori", "D/kori",
                                      "A/kari", "B/kari", "C/kari", "D/kari"}));
}

TEST(ParamSchema, EntrySizes) {
  // sizes[i] pairs with MOTIONS[i].
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> want = {
      {"A", {10, 10, 11, 9}},
      {"B", {25, 25, 26, 24}},
      {"C", {16, 16, 16, 16}},
      {"D", {3, 3, 5, 5}}};
  for (const auto& [design, sizes] : want) {
    for (std::size_t i = 0; i < MOTIONS.size(); ++i) {
      const Schema& s = PARAM_SCHEMA.at(design, MOTIONS[i]);
      EXPECT_EQ(s.size(), sizes[i]) << design << "/" << MOTIONS[i];
      // Every entry ends in max_scale.
      EXPECT_EQ(s.back().first, "max_scale") << design << "/" << MOTIONS[i];
      std::vector<std::string> k = keys_of(s);
      // Sorting puts equal keys side by side, so adjacent_find returns end only when no key
      // repeats.
      std::sort(k.begin(), k.end());
      EXPECT_EQ(std::adjacent_find(k.begin(), k.end()), k.end()) << "repeated key";
    }
  }
}

TEST(ParamSchema, KeyOrders) {
  EXPECT_EQ(keys_of(PARAM_SCHEMA.at("A", "sawa")),
            (std::vector<std::string>{"drift_period", "drift_amp", "rev_lo", "rev_hi", "on_lo",
                                      "on_hi", "pause_prob", "pause_lo", "pause_hi", "max_scale"}));
  EXPECT_EQ(keys_of(PARAM_SCHEMA.at("A", "kari")),
            (std::vector<std::string>{"burst_lo", "burst_hi", "rest_lo", "rest_hi", "rev_lo",
                                      "rev_hi", "noise_period", "noise_amp", "max_scale"}));
  // A long entry, checked by position rather than listed in full.
  const std::vector<std::string> b_kori = keys_of(PARAM_SCHEMA.at("B", "kori"));
  EXPECT_EQ(b_kori.front(), "hold_lo");
  EXPECT_EQ(b_kori[10], "epoch_lo");
  EXPECT_EQ(b_kori[24], "tease_hi");
  EXPECT_EQ(
      keys_of(PARAM_SCHEMA.at("C", "kosu")),
      (std::vector<std::string>{"atk_lo", "atk_hi", "sus_lo", "sus_hi", "rev_lo", "rev_hi",
                                "rel_lo", "rel_hi", "pause_lo", "pause_hi", "sus_decay",
                                "noise_amp", "rest_ratio", "hand_both", "hand_left", "max_scale"}));
  EXPECT_EQ(keys_of(PARAM_SCHEMA.at("D", "sawa")),
            (std::vector<std::string>{"rev_period", "jitter", "max_scale"}));
  EXPECT_EQ(keys_of(PARAM_SCHEMA.at("D", "kari")),
            (std::vector<std::string>{"cycle_period", "burst_len", "rev_period", "r_offset",
                                      "max_scale"}));
}

TEST(ParamSchema, RangesKeepTheirKinds) {
  const Schema& a = PARAM_SCHEMA.at("A", "sawa");
  // Index 2 of A/sawa is rev_lo, per the key order above; its min is real and its max whole, so
  // the kind is kept per field, not per range.
  const ParamRange& rev_lo = *a[2].second;
  EXPECT_EQ(rev_lo.label, "反転間隔 最短(s)");
  EXPECT_EQ(rev_lo.def, R(1.5));
  EXPECT_EQ(rev_lo.min, R(0.2));
  EXPECT_EQ(rev_lo.max, I(10));
  EXPECT_EQ(rev_lo.step, R(0.1));
  const ParamRange& ms = *a.back().second;
  EXPECT_EQ(ms.label, "速度レンジ上限係数(MAX×)");
  EXPECT_EQ(ms.def, R(1.0));
  EXPECT_EQ(ms.max, R(1.0));
  // Index 6 of A/kori has a whole-number step.
  EXPECT_EQ(PARAM_SCHEMA.at("A", "kori")[6].second->step, I(1));
}

TEST(ParamSchema, EveryRangeHasDefaultWithinOrderedBounds) {
  for (const auto& e : PARAM_SCHEMA.entries()) {
    for (const auto& [key, range] : e.keys) {
      // Strict, so a range whose min equals its max fails, while the default may sit on either
      // bound.
      EXPECT_LT(range->min.value, range->max.value) << e.design << e.motion << key;
      EXPECT_LE(range->min.value, range->def.value) << e.design << e.motion << key;
      EXPECT_LE(range->def.value, range->max.value) << e.design << e.motion << key;
    }
  }
}

TEST(ParamSchema, DesignCDefaultsAndLabelsDifferPerPart) {
  const Schema& c_kori = PARAM_SCHEMA.at("C", "kori");
  // Neighbouring keys of C/kori have close but different defaults; the labels below show the same
  // key name carrying different wording in different entries.
  EXPECT_EQ(c_kori[13].second->def, R(0.34));
  EXPECT_EQ(c_kori[14].second->def, R(0.33));
  EXPECT_EQ(PARAM_SCHEMA.at("C", "sawa")[5].second->def, I(4));  // rev_hi
  EXPECT_EQ(PARAM_SCHEMA.at("A", "kosu")[8].second->label, "速度ノイズ振幅(±)");
  EXPECT_EQ(c_kori[11].second->label, "速度ノイズ振幅(±)");
  EXPECT_EQ(PARAM_SCHEMA.at("A", "kari")[7].second->label, "速度ノイズ振幅");
}

TEST(ParamSchema, UnknownPairIsALookupError) {
  // find reports an unknown design with nullptr, while at and resolve_params throw out_of_range;
  // the lookup is case-sensitive, so Sawa is unknown.
  EXPECT_EQ(PARAM_SCHEMA.find("E", "sawa"), nullptr);
  EXPECT_THROW(PARAM_SCHEMA.at("A", "Sawa"), std::out_of_range);
  EXPECT_THROW(resolve_params("E", "sawa", nullptr), std::out_of_range);
}

TEST(PublishedData, NamesLabelsAndStrengths) {
  // Compared with EXPECT_EQ, so TICK must be exactly the double 0.09.
  EXPECT_EQ(TICK, 0.09);
  EXPECT_EQ(DESIGNS.size(), 4u);
  EXPECT_EQ(MOTIONS[3], "kari");
  EXPECT_EQ(MOTION_LABELS[2].second, "こりこり");
  EXPECT_EQ(DESIGN_LABELS[3].second, "シンプル・メリハリ");
  EXPECT_EQ(STRENGTHS[1].label, "ふつうに");
  EXPECT_EQ(STRENGTHS[3].p, 0.9);
}

TEST(ResolveParams, AbsentAndEmptyGiveDefaultsWithKinds) {
  // Defaults in entry order, each with its declared kind: rev_lo 1.5 is real while on_lo 3 is
  // whole.
  const std::vector<std::pair<std::string, Number>> want = {
      {"drift_period", I(8)}, {"drift_amp", I(5)},  {"rev_lo", R(1.5)},      {"rev_hi", R(4.0)},
      {"on_lo", I(3)},        {"on_hi", I(6)},      {"pause_prob", R(0.55)}, {"pause_lo", R(0.3)},
      {"pause_hi", R(0.8)},   {"max_scale", R(1.0)}};
  EXPECT_EQ(resolve_params("A", "sawa", nullptr).items(), want);
  // An empty object gives the same result as no object.
  const Object empty;
  EXPECT_EQ(resolve_params("A", "sawa", &empty).items(), want);
}

// One key set to one value; want is the value and kind the resolved entry must hold.
struct ResolveCase {
  const char* name;
  std::string design;
  std::string motion;
  std::string key;
  Value value;
  Number want;
};

// Names a failing case by where the value goes and how it was given.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.design << " " << c.motion << " " << c.key << " = " << test::shown(c.value);
}

class ResolveOne : public testing::TestWithParam<ResolveCase> {};

// The cases show the rules: a value inside the bounds is kept with the real kind (2 for rev_hi
// gives R(2.0)); a value at or past a bound takes that bound with its kind (100 for noise_amp
// gives I(15), 10 for rev_lo gives I(10)); NaN goes to the min, infinity to the max; null, arrays,
// objects and text that does not parse keep the default.
TEST_P(ResolveOne, ConvertsAndClamps) {
  const ResolveCase& c = GetParam();
  Object params;
  // Only c.key is set, so every other key must come out at its default and the key order must stay
  // the schema's.
  params.set(c.key, c.value);
  const Params got = resolve_params(c.design, c.motion, &params);
  const Number* v = got.find(c.key);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, c.want);
  // -0.0 equals 0.0, so EXPECT_EQ alone would let a negative zero through; signbit catches it.
  EXPECT_FALSE(std::signbit(v->value) && v->value == 0.0) << "negative zero kept";
  EXPECT_EQ(keys_of(got), keys_of(PARAM_SCHEMA.at(c.design, c.motion)));
}

// NaN and infinity come both as doubles and as text (nan, inf, Infinity, -inf), and both forms
// must give the same bound.
const double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
// A 400-digit integer given as text clamps to the max here, whereas the same digits as a BigInt
// value throw OverflowError, as a later test shows.
const double INF = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveOne,
    testing::Values(
        ResolveCase{"TextReal", "A", "sawa", "rev_lo", Value("0.8"), R(0.8)},
        ResolveCase{"IntInsideIsReal", "A", "sawa", "rev_hi", Value(2), R(2.0)},
        ResolveCase{"AboveRealMax", "A", "sawa", "pause_prob", Value(2), R(1.0)},
        ResolveCase{"BelowRealMin", "A", "sawa", "pause_prob", Value(-1), R(0.0)},
        ResolveCase{"AboveIntMax", "A", "kosu", "noise_amp", Value(100), I(15)},
        ResolveCase{"BelowIntMin", "A", "kosu", "noise_amp", Value(-5), I(0)},
        ResolveCase{"NegativeZeroTakesBound", "A", "kosu", "noise_amp", Value(-0.0), I(0)},
        ResolveCase{"EqualToIntMax", "A", "sawa", "rev_lo", Value(10), I(10)},
        ResolveCase{"EqualToRealMin", "A", "sawa", "rev_hi", Value(0.2), R(0.2)},
        ResolveCase{"Null", "A", "sawa", "rev_lo", Value(nullptr), R(1.5)},
        ResolveCase{"Array", "A", "sawa", "rev_lo", Value(Array{Value(1)}), R(1.5)},
        ResolveCase{"Object", "A", "sawa", "rev_lo", Value(Object{}), R(1.5)},
        ResolveCase{"NotANumberText", "A", "sawa", "rev_lo", Value("fast"), R(1.5)},
        ResolveCase{"NaN", "A", "sawa", "rev_lo", Value(QUIET_NAN), R(0.2)},
        ResolveCase{"NaNText", "A", "sawa", "rev_lo", Value("nan"), R(0.2)},
        ResolveCase{"Infinity", "A", "sawa", "rev_lo", Value(INF), I(10)},
        ResolveCase{"InfinityText", "A", "sawa", "rev_lo", Value("Infinity"), I(10)},
        ResolveCase{"InfText", "A", "sawa", "rev_lo", Value("inf"), I(10)},
        ResolveCase{"MinusInfText", "A", "sawa", "rev_lo", Value("-inf"), R(0.2)},
        ResolveCase{"True", "A", "sawa", "max_scale", Value(true), R(1.0)},
        ResolveCase{"Zero", "A", "sawa", "max_scale", Value(0), R(0.1)},
        ResolveCase{"UnderscoredText", "B", "kori", "epoch_lo", Value(" 1_0 "), R(10.0)},
        ResolveCase{"HugeIntegerAsText", "A", "sawa", "rev_lo", Value(std::string(400, '9')),
                    I(10)}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

TEST(ResolveParams, KeysOfOtherEntriesAreIgnored) {
  // jitter belongs to D/sawa, not A/sawa, and bogus to no entry; both are dropped without error,
  // even with a null value.
  const Object params{{"jitter", Value(0.3)}, {"bogus", Value(nullptr)}};
  const Params got = resolve_params("A", "sawa", &params);
  EXPECT_EQ(got.find("jitter"), nullptr);
  EXPECT_EQ(got.items(), resolve_params("A", "sawa", nullptr).items());
}

// Under rev_lo the 400-digit BigInt raises OverflowError; under jitter, a key outside the entry,
// the same value raises nothing.
TEST(ResolveParams, HugeIntegerFailsOnlyUnderAKeyOfTheEntry) {
  const BigInt huge(std::string(400, '9'));
  const Object bad{{"rev_lo", Value(huge)}};
  EXPECT_THROW(resolve_params("A", "sawa", &bad), wire::OverflowError);
  const Object ignored{{"jitter", Value(huge)}};
  EXPECT_NO_THROW(resolve_params("A", "sawa", &ignored));
}

TEST(ResolveParams, KeepsEntryOrderAndAllowsReversedPairs) {
  // rev_lo above rev_hi is kept as given: each key is clamped to its own range, and a lo/hi pair
  // is not reordered.
  const Object params{{"rev_hi", Value(0.2)}, {"rev_lo", Value(10)}};
  const Params got = resolve_params("A", "sawa", &params);
  EXPECT_EQ(keys_of(got), keys_of(PARAM_SCHEMA.at("A", "sawa")));
  EXPECT_EQ(*got.find("rev_lo"), I(10));
  EXPECT_EQ(*got.find("rev_hi"), R(0.2));
  // at returns the plain double of the Number.
  EXPECT_EQ(got.at("rev_lo"), 10.0);
}

TEST(ResolveParams, LaterKeysStillApplyAfterOneThatDoesNotConvert) {
  // The unparsable rev_lo keeps its default without stopping on_lo; 4.5 lies inside on_lo's
  // bounds, so it turns real although the default 3 is whole.
  const Object params{{"rev_lo", Value("x")}, {"on_lo", Value(4.5)}};
  const Params got = resolve_params("A", "sawa", &params);
  EXPECT_EQ(*got.find("rev_lo"), R(1.5));
  EXPECT_EQ(*got.find("on_lo"), R(4.5));
}

TEST(ResolveParams, AtThrowsForMissingKey) {
  // D/sawa has only rev_period, jitter and max_scale, so at throws out_of_range for rev_lo rather
  // than returning a default.
  EXPECT_THROW(resolve_params("D", "sawa", nullptr).at("rev_lo"), std::out_of_range);
}

}  // namespace
}  // namespace motion_gen
