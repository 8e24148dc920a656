/*
 * Tests the conversions of wire values, including to integer, saturating integer, real, truth
 * value and text, along with the printed text form and decimal text of very long integers. Most
 * checks are gtest value-parameterized tables. A case holds an input and either the expected
 * result or, when that is empty, the ConversionError kind the call must throw. PrintTo routes each
 * case through test::shown so failures name the input readably. Long-integer cases build their
 * numbers lazily, only when the case runs, and are named by the suite's name generator.
 */
#include "wire/convert.h"
#include "tests/support/shown.h"
#include "wire/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

namespace wire {
namespace {

using Kind = ConversionError::Kind;
const double INF = std::numeric_limits<double>::infinity();
// NaN never equals itself, so real cases that expect it are checked with isnan rather than
// EXPECT_EQ.
const double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

// ---- to integer ------------------------------------------------------------

struct IntCase {
  Value in;
  std::optional<BigInt> out;  // empty: the conversion fails with `error`
  // Read only when `out` is empty; the default lets the common Value failure omit it.
  Kind error = Kind::Value;
};

// Cases are named by their input.
void PrintTo(const IntCase& c, std::ostream* os) { *os << test::shown(c.in); }

class ToInteger : public ::testing::TestWithParam<IntCase> {};

// A case with a result compares values. Otherwise the call must throw a ConversionError of the
// listed kind with a non-empty message. An exception outside ConversionError escapes the catch and
// fails the test as an error.
TEST_P(ToInteger, ConvertsOrFailsByKind) {
  const IntCase& c = GetParam();
  if (c.out) {
    EXPECT_EQ(to_integer(c.in), *c.out) << text_form(c.in);
    return;
  }
  try {
    // Reaching here means the conversion wrongly succeeded; the produced integer is reported.
    BigInt r = to_integer(c.in);
    ADD_FAILURE() << text_form(c.in) << " gave " << r;
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), c.error) << text_form(c.in) << ": " << e.what();
    EXPECT_NE(std::string(e.what()), "");
  }
}

// Shorthand for a failing row, so the table reads as input plus kind.
IntCase fails(Value v, Kind k) { return IntCase{std::move(v), std::nullopt, k}; }

// Reals truncate toward zero (40.9 to 40, -0.5 to 0), and a large double converts to its exact
// value. The literal 9.223372036854775807e18 is the double 2^63, so 9223372036854775808 is
// expected; -1.8446744073709552e19 is -2^64. Texts allow a sign, leading zeros and single
// underscores between digits, surrounded by white space. The byte-escaped rows pin which
// surrounding characters count as white space. NaN fails by Value, infinities by Overflow, and
// null, array and object by Type.
INSTANTIATE_TEST_SUITE_P(
    Table, ToInteger,
    ::testing::Values(
        IntCase{5, BigInt(5)},
        IntCase{BigInt("-1" + std::string(40, '0')), BigInt("-1" + std::string(40, '0'))},
        IntCase{true, BigInt(1)}, IntCase{false, BigInt(0)}, IntCase{40.9, BigInt(40)},
        IntCase{-40.9, BigInt(-40)}, IntCase{-0.5, BigInt(0)}, IntCase{-0.0, BigInt(0)},
        IntCase{9.223372036854775807e18, BigInt("9223372036854775808")},
        IntCase{-1.8446744073709552e19, BigInt("-18446744073709551616")},
        IntCase{
            1e300,
            BigInt("1000000000000000052504760255204420248704468581108159154915854115511802457988908"
                   "1957863713750804478640437044438328838781769425232353604305756447921847867069828"
                   "4838720092657580373783023379478809005936895323497079994508111903896764088007465"
                   "2742780142494579258788820056842838115669472196386865459400540160")},
        IntCase{"12", BigInt(12)}, IntCase{"  -12\t", BigInt(-12)}, IntCase{"+7", BigInt(7)},
        IntCase{"0012", BigInt(12)}, IntCase{"-0", BigInt(0)},
        IntCase{"1_000_000", BigInt(1000000)},
        IntCase{"\xC2\xA0"
                "5\xE3\x80\x80",
                BigInt(5)},
        IntCase{"123456789012345678901234567890", BigInt("123456789012345678901234567890")},
        fails(QUIET_NAN, Kind::Value), fails(INF, Kind::Overflow), fails(-INF, Kind::Overflow),
        fails("x", Kind::Value), fails("", Kind::Value), fails("  ", Kind::Value),
        fails("1.5", Kind::Value), fails("1e3", Kind::Value), fails("1__0", Kind::Value),
        fails("_1", Kind::Value), fails("1_", Kind::Value), fails("+", Kind::Value),
        fails("- 1", Kind::Value), fails("0x10", Kind::Value), fails("1 2", Kind::Value),
        fails("++1", Kind::Value),
        fails("\xEF\xBB\xBF"
              "1",
              Kind::Value),
        // Around a number the separators U+001C..U+001F are not white space.
        fails("\x1C"
              "1",
              Kind::Value),
        fails("1\x1F", Kind::Value),
        IntCase{"\x0B"
                "1\x0C",
                BigInt(1)},
        fails(nullptr, Kind::Type), fails(Value(Array{}), Kind::Type),
        fails(Object{}, Kind::Type)));

// The messages are exact: the offending text is quoted in single quotes.
TEST(ToInteger, MessagesNameTheText) {
  try {
    to_integer(Value("x"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for an integer: 'x'");
  }
  try {
    to_integer(Value(QUIET_NAN));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot convert NaN to integer");
  }
}

// Finite out-of-range values clamp to the int64 bounds. 9223372036854775807.0 is the double 2^63,
// one past INT64_MAX, so it clamps. NaN, infinity and null still throw with their kinds rather
// than clamping. saturate is checked one step on each side of both bounds.
TEST(ToInteger, Saturating) {
  EXPECT_EQ(to_int_saturating(Value(40.9)), 40);
  EXPECT_EQ(to_int_saturating(Value("-3")), -3);
  EXPECT_EQ(to_int_saturating(Value(1e300)), INT64_MAX);
  EXPECT_EQ(to_int_saturating(Value(-1e300)), INT64_MIN);
  EXPECT_EQ(to_int_saturating(Value(9223372036854775807.0)), INT64_MAX);
  EXPECT_EQ(to_int_saturating(Value(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(to_int_saturating(Value(BigInt("9" + std::string(30, '9')))), INT64_MAX);
  EXPECT_EQ(to_int_saturating(Value("-" + std::string(30, '9'))), INT64_MIN);
  EXPECT_THROW(to_int_saturating(Value(QUIET_NAN)), ValueError);
  EXPECT_THROW(to_int_saturating(Value(INF)), OverflowError);
  EXPECT_THROW(to_int_saturating(Value(nullptr)), TypeError);
  EXPECT_EQ(saturate(BigInt("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(saturate(BigInt("9223372036854775808")), INT64_MAX);
  EXPECT_EQ(saturate(BigInt("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(saturate(BigInt("-9223372036854775809")), INT64_MIN);
  EXPECT_EQ(saturate(BigInt(-5)), -5);
}

// ---- to real ---------------------------------------------------------------

struct RealCase {
  Value in;
  std::optional<double> out;
  Kind error = Kind::Value;
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << test::shown(c.in); }

class ToReal : public ::testing::TestWithParam<RealCase> {};

// Besides equal values, the sign bit must match, because EXPECT_EQ treats -0.0 and 0.0 as equal.
TEST_P(ToReal, ConvertsOrFailsByKind) {
  const RealCase& c = GetParam();
  if (c.out) {
    double r = to_real(c.in);
    if (std::isnan(*c.out)) {
      EXPECT_TRUE(std::isnan(r)) << text_form(c.in);
    } else {
      EXPECT_EQ(r, *c.out) << text_form(c.in);
      EXPECT_EQ(std::signbit(r), std::signbit(*c.out)) << text_form(c.in);
    }
    return;
  }
  try {
    double r = to_real(c.in);
    ADD_FAILURE() << text_form(c.in) << " gave " << r;
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), c.error) << text_form(c.in) << ": " << e.what();
  }
}

RealCase real_fails(Value v, Kind k) { return RealCase{std::move(v), std::nullopt, k}; }

// 2^n built by shifting, so table values are exact and not read from digits.
BigInt pow2(unsigned n) { return BigInt(1) << n; }

// Rounding is to nearest, ties to even. Near 2^80 one ulp is 2^28, so adding 2^27 is an exact tie
// and stays at 2^80. The largest double is 2^1024 - 2^971, and the midpoint to 2^1024 is 2^1024 -
// 2^970. That tie would round to 2^1024, so it overflows, while one less rounds down to the
// maximum. Text beyond the double range gives a signed infinity or zero instead of failing, and
// nan and inf spellings ignore case.
INSTANTIATE_TEST_SUITE_P(
    Table, ToReal,
    ::testing::Values(
        RealCase{1, 1.0}, RealCase{-3, -3.0}, RealCase{true, 1.0}, RealCase{false, 0.0},
        RealCase{2.5, 2.5}, RealCase{-0.0, -0.0}, RealCase{INF, INF},
        RealCase{BigInt("9007199254740993"), 9007199254740992.0},  // tie: to even
        RealCase{BigInt("9007199254740995"), 9007199254740996.0},  // tie: to even
        RealCase{pow2(100) + 1, std::ldexp(1.0, 100)},
        // Just above half an ulp of 2^80: the sticky bits round it up.
        RealCase{pow2(80) + pow2(27) + 1, std::ldexp(1.0, 80) + std::ldexp(1.0, 28)},
        RealCase{pow2(80) + pow2(27), std::ldexp(1.0, 80)},
        RealCase{pow2(1024) - pow2(970) - 1, std::numeric_limits<double>::max()},
        real_fails(pow2(1024) - pow2(970), Kind::Overflow), real_fails(pow2(1024), Kind::Overflow),
        real_fails(-pow2(5000), Kind::Overflow), RealCase{"1.5", 1.5}, RealCase{" -2 ", -2.0},
        RealCase{"1.", 1.0}, RealCase{".5", 0.5}, RealCase{"-.5e1", -5.0}, RealCase{"1e5", 1e5},
        RealCase{"1E-5", 1e-5}, RealCase{"1_000.5", 1000.5}, RealCase{"1_0e1_0", 1e11},
        RealCase{"0.000_1", 0.0001}, RealCase{"1e400", INF}, RealCase{"-1e400", -INF},
        RealCase{"1e-400", 0.0}, RealCase{"-1e-400", -0.0}, RealCase{"nan", QUIET_NAN},
        RealCase{"-NaN", QUIET_NAN}, RealCase{"inf", INF}, RealCase{"+Infinity", INF},
        RealCase{"-iNF", -INF},
        RealCase{"\xE2\x80\x83"
                 "0.1\n",
                 0.1},
        RealCase{"0012.5", 12.5}, real_fails("", Kind::Value), real_fails(".", Kind::Value),
        real_fails("e5", Kind::Value), real_fails("1e", Kind::Value),
        real_fails("1e+", Kind::Value), real_fails("1__0", Kind::Value),
        real_fails("_1", Kind::Value), real_fails("1_", Kind::Value),
        real_fails("1_.5", Kind::Value), real_fails("1._5", Kind::Value),
        real_fails("1e_5", Kind::Value), real_fails("0x10", Kind::Value),
        real_fails("0x1p3", Kind::Value), real_fails("infin", Kind::Value),
        real_fails("nana", Kind::Value), real_fails("- 1", Kind::Value),
        real_fails("1.5.5", Kind::Value), real_fails("x", Kind::Value),
        real_fails("\x1Cinf", Kind::Value), real_fails("1.5\x1D", Kind::Value),
        real_fails(nullptr, Kind::Type), real_fails(Value(Array{1}), Kind::Type),
        real_fails(Object{}, Kind::Type)));

// The exact message for an integer too large for a double.
TEST(ToReal, OverflowMessage) {
  try {
    to_real(Value(pow2(2000)));
    FAIL();
  } catch (const OverflowError& e) {
    EXPECT_STREQ(e.what(), "int too large to convert to float");
  }
}

// The integer path and the text path must round these digit strings to the same double.
TEST(ToReal, HugeIntegerRoundsLikeItsDecimalForm) {
  // The same value through the integer path and the text path.
  for (const char* digits : {"123456789012345678901234567890123456789",
                             "179769313486231570814527423731704356798070567525844996598917476803"
                             "157260780028538760589558632766878171540458953514382464234321326889"
                             "464182768467546703537516986049910576551282076245490090389328944075"
                             "868508455133942304583236903222948165808559332123348274797826204144"
                             "723168738177180919299881250404026184124858368"}) {
    EXPECT_EQ(to_real(Value(BigInt(digits))), to_real(Value(digits))) << digits;
  }
}

// ---- truth value and to text ---------------------------------------------

TEST(Truth, FollowsTheRules) {
  struct {
    Value v;
    bool t;
  } cases[] = {{nullptr, false},
               {false, false},
               {true, true},
               {0, false},
               {BigInt("0"), false},
               {-1, true},
               {BigInt("1" + std::string(30, '0')), true},
               {0.0, false},
               {-0.0, false},
               {QUIET_NAN, true},
               {0.1, true},
               {"", false},
               {"false", true},
               {"0", true},
               {Value(Array{}), false},
               {Value(Array{nullptr}), true},
               {Object{}, false},
               {Object{{"a", nullptr}}, true}};
  // Zero numbers (-0.0 included), false, null and empty texts, arrays and objects are false. NaN
  // is true. Texts are judged by emptiness alone, so "false" and "0" are true.
  for (const auto& c : cases) EXPECT_EQ(truth(c.v), c.t) << text_form(c.v);
}

// A text converts to itself unquoted; every other value converts to its text form, e.g. null to
// "None" and 1.0 to "1.0".
TEST(ToText, TextIsItselfOtherwiseTextForm) {
  EXPECT_EQ(to_text(Value("sawa")), "sawa");
  EXPECT_EQ(to_text(Value("'q'")), "'q'");
  EXPECT_EQ(to_text(Value(nullptr)), "None");
  EXPECT_EQ(to_text(Value(1.0)), "1.0");
  EXPECT_EQ(to_text(Value(Array{"a"})), "['a']");
}

// ---- text form -------------------------------------------------------------

// Nested arrays in the tables below are written Value(Array{...}): an Array
// that turned into a Value implicitly would make Array{Array{}} an empty
// array to clang and a one-element array to g++.
static_assert(std::is_constructible_v<Value, Array> && !std::is_convertible_v<Array, Value>);

struct FormCase {
  Value v;
  std::string form;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << test::shown(c.v); }

class TextForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(TextForm, IsTheShownForm) { EXPECT_EQ(text_form(GetParam().v), GetParam().form); }

// Integer-valued reals get ".0". Positional notation holds up to 1e15, and 1e16 switches to an
// exponent; small values switch below 0.0001, with a signed two-digit exponent such as 1e-05.
// Texts inside containers are single-quoted, or double-quoted when they hold a single quote and no
// double quote; otherwise the single quote is escaped. Control bytes appear as lowercase \x
// escapes, while a top-level text prints bare.
INSTANTIATE_TEST_SUITE_P(
    Table, TextForm,
    ::testing::Values(
        FormCase{"PING", "PING"}, FormCase{"", ""}, FormCase{nullptr, "None"},
        FormCase{true, "True"}, FormCase{false, "False"}, FormCase{5, "5"}, FormCase{-5, "-5"},
        FormCase{BigInt("-" + std::string(60, '9')), "-" + std::string(60, '9')},
        FormCase{1.0, "1.0"}, FormCase{-0.0, "-0.0"}, FormCase{0.0, "0.0"}, FormCase{2.5, "2.5"},
        FormCase{0.1, "0.1"}, FormCase{1e-05, "1e-05"}, FormCase{1.5e-07, "1.5e-07"},
        FormCase{0.0001, "0.0001"}, FormCase{0.00012345, "0.00012345"}, FormCase{1e16, "1e+16"},
        FormCase{1e15, "1000000000000000.0"}, FormCase{9999999999999998.0, "9999999999999998.0"},
        FormCase{123456.789, "123456.789"},
        FormCase{1.2345678901234567e+19, "1.2345678901234567e+19"}, FormCase{1e100, "1e+100"},
        FormCase{-1.7976931348623157e308, "-1.7976931348623157e+308"}, FormCase{5e-324, "5e-324"},
        FormCase{1.0 / 3, "0.3333333333333333"}, FormCase{INF, "inf"}, FormCase{-INF, "-inf"},
        FormCase{QUIET_NAN, "nan"}, FormCase{Value(Array{}), "[]"}, FormCase{Object{}, "{}"},
        FormCase{Value(Array{"a", 1}), "['a', 1]"}, FormCase{Object{{"k", nullptr}}, "{'k': None}"},
        FormCase{Value(Array{Value(Array{Value(Array{})}), Object{{"a", Value(Array{1.5, true})}}}),
                 "[[[]], {'a': [1.5, True]}]"},
        FormCase{Value(Array{"it's"}), "[\"it's\"]"},
        FormCase{Value(Array{"it's \"x\""}), "['it\\'s \"x\"']"},
        FormCase{Value(Array{"a\\b\n\t\r\x01\x7F"}), "['a\\\\b\\n\\t\\r\\x01\\x7f']"},
        FormCase{Value(Array{"\xC3\xA9\xC2\xA0\xED\xA0\x80\xF0\x9F\x98\x80"}),
                 "['\xC3\xA9\\xa0\\ud800\xF0\x9F\x98\x80']"},
        FormCase{Object{{"\"", "'"}}, "{'\"': \"'\"}"}));

// A fixed seed and multiplier give the same 20000 bit patterns on every run, covering arbitrary
// exponents and mantissas, negatives included.
TEST(TextForm, RealsReadBackToTheSameValue) {
  // Shortest round-trip digits: the text parses back to the exact double.
  std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so this step is well defined.
    bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
    double d;
    // memcpy reinterprets the bits as a double without breaking aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // Only finite values are round-tripped; NaN and infinity patterns are skipped.
    if (!std::isfinite(d)) continue;
    std::string t = real_text(d);
    double back = parse_json(t).as_real();
    ASSERT_EQ(back, d) << t;
    ASSERT_EQ(std::signbit(back), std::signbit(d)) << t;
  }
}

// ---- long integers ---------------------------------------------------------

// Integers made by arithmetic, not by reading digits, so that neither
// direction of the decimal conversion is checked against itself; the integer
// library's own (slow) decimal text is the oracle.
struct LongIntCase {
  std::string name;
  // Called once per run of the case, so the large integers are built only for the case being run.
  std::function<BigInt()> make;
};

// The integer is made only when the case runs: by its name here.
void PrintTo(const LongIntCase& c, std::ostream* os) { *os << c.name; }

class LongInteger : public ::testing::TestWithParam<LongIntCase> {};

// Checks printing, JSON parsing and text-to-integer conversion against the library's own str().
TEST_P(LongInteger, DecimalTextBothWays) {
  const BigInt v = GetParam().make();
  const std::string digits = v.str();
  EXPECT_EQ(text_form(Value(v)), digits);
  EXPECT_EQ(parse_json(digits).as_int(), v);
  // Leading zeros are allowed in a text that spells an integer.
  const std::string padded = v < 0 ? "-000" + digits.substr(1) : "000" + digits;
  EXPECT_EQ(to_integer(Value(padded)), v);
}

// Exact integer power through the multiprecision library that BigInt comes from.
BigInt power(unsigned base, unsigned exponent) {
  return boost::multiprecision::pow(BigInt(base), exponent);
}

// Sizes run from just past one 64-bit limb to tens of thousands of digits; 2^64000 alone has
// 19266. The last argument names each test by its case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LongInteger,
    ::testing::Values(LongIntCase{"TwoLimbs", [] { return power(2, 64); }},
                      LongIntCase{"MinusTwoLimbs", [] { return BigInt(-power(2, 64)); }},
                      LongIntCase{"TenPow20", [] { return power(10, 20); }},
                      LongIntCase{"TwoPow128Minus1", [] { return BigInt(power(2, 128) - 1); }},
                      LongIntCase{"TwoPow64000", [] { return power(2, 64000); }},
                      LongIntCase{"ThreePow20000", [] { return power(3, 20000); }},
                      LongIntCase{"TenPow50000Plus7", [] { return BigInt(power(10, 50000) + 7); }},
                      LongIntCase{"MinusSevenPow60000", [] { return BigInt(-power(7, 60000)); }}),
    [](const ::testing::TestParamInfo<LongIntCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wire
