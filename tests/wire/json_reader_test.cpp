/*
 * Checks parse_json on a table of lines it must accept, each paired with the Value expected, and
 * on a table of lines it must refuse with NotJson. It also runs stress inputs: integers of
 * thousands of digits, reals whose rounding hinges on far digits, a million levels of nesting and
 * 200000 keys. Failures print the value that was read through text_form.
 */
#include "tests/support/shown.h"
#include "wire/convert.h"
#include "wire/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace wire {
namespace {

const double INF = std::numeric_limits<double>::infinity();

// One line that parse_json must accept and the Value it must give back.
struct Accept {
  std::string line;
  Value expected;
};

// A case is named by its line.
void PrintTo(const Accept& c, std::ostream* os) { *os << test::shown(c.line); }

class ReaderAccepts : public ::testing::TestWithParam<Accept> {};

// A NaN row can pass only because the comparison is identical, which counts NaN equal to NaN where
// == on doubles would not.
TEST_P(ReaderAccepts, GivesTheValue) {
  const Accept& c = GetParam();
  Value v = parse_json(c.line);
  EXPECT_TRUE(identical(v, c.expected)) << "line " << c.line << " gave " << text_form(v);
}

// Builds expected integers from digit strings, since rows past the int64 range cannot be written
// as C++ literals.
BigInt big(const char* digits) { return BigInt(digits); }

// Literals without a point or exponent read as exact integers, and "-0" reads as plain 0.
// 9223372036854775807 still fits int64, while one more needs big. A point or exponent gives a
// real, which overflows to plus or minus INF and underflows to a signed zero. NaN, Infinity and
// -Infinity are accepted only in exactly these spellings.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderAccepts,
    ::testing::Values(
        Accept{"{}", Object{}}, Accept{"[]", Value(Array{})}, Accept{" { } ", Object{}},
        Accept{"[ ]", Value(Array{})}, Accept{"null", nullptr}, Accept{"true", true},
        Accept{"false", false}, Accept{"0", 0}, Accept{"-0", 0}, Accept{"1", 1}, Accept{"-17", -17},
        Accept{"1.0", 1.0}, Accept{"1e2", 100.0}, Accept{"1E+2", 100.0}, Accept{"-0.0", -0.0},
        Accept{"2.5e-3", 0.0025}, Accept{"0.1", 0.1}, Accept{"1e400", INF}, Accept{"-1e400", -INF},
        Accept{"1e-400", 0.0}, Accept{"-1e-400", -0.0}, Accept{"1e99999999999999999999", INF},
        Accept{"0e99999999999999999999", 0.0},
        Accept{"0.0000000000000000000000000000000000000000000000001e100", 1e51},
        Accept{"NaN", std::numeric_limits<double>::quiet_NaN()}, Accept{"Infinity", INF},
        Accept{"-Infinity", -INF},
        Accept{"[NaN, Infinity]", Value(Array{Value(std::nan("")), INF})},
        Accept{"123456789012345678", 123456789012345678LL},
        Accept{"9223372036854775807", 9223372036854775807LL},
        Accept{"9223372036854775808", big("9223372036854775808")},
        Accept{"-9223372036854775809", big("-9223372036854775809")},
        Accept{"-9999999999999999999", big("-9999999999999999999")},
        Accept{"18446744073709551616", big("18446744073709551616")},
        Accept{"123456789012345678901234567890", big("123456789012345678901234567890")},
        Accept{"\"\"", ""}, Accept{"\"abc\"", "abc"},
        Accept{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        Accept{R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        Accept{R"("\u0000")", std::string("\0", 1)},
        // Surrogates: a pair joins, anything else stays a lone surrogate.
        Accept{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, Accept{R"("\ud800")", "\xED\xA0\x80"},
        Accept{R"("\udc00")", "\xED\xB0\x80"},
        Accept{R"("\ud800\u0041")",
               "\xED\xA0\x80"
               "A"},
        Accept{R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
        Accept{R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80"},
        Accept{R"("\ud800\\")", "\xED\xA0\x80\\"},
        Accept{"\"caf\xC3\xA9 \x7F\"", "caf\xC3\xA9 \x7F"},
        Accept{"\t[1,\r\n2 , [ ] ]\n", Value(Array{1, 2, Value(Array{})})},
        Accept{R"({"a": 1, "b": [true, null]})",
               Object{{"a", 1}, {"b", Value(Array{true, nullptr})}}},
        Accept{R"({"a" : {"b" : {}}})", Object{{"a", Object{{"b", Object{}}}}}},
        // A repeated key keeps its first place and takes its last value.
        Accept{R"({"cmd": "stop", "x": 1, "cmd": "ping"})", Object{{"cmd", "ping"}, {"x", 1}}},
        Accept{R"({"": 0})", Object{{"", 0}}}));

struct Reject {
  explicit Reject(std::string l) : line(std::move(l)) {}
  std::string line;
};

void PrintTo(const Reject& c, std::ostream* os) { *os << test::shown(c.line); }

class ReaderRejects : public ::testing::TestWithParam<Reject> {};

TEST_P(ReaderRejects, IsNotJson) {
  EXPECT_THROW(parse_json(GetParam().line), NotJson) << "line " << GetParam().line;
}

// The refused lines include trailing commas, unquoted or single-quoted keys, text after the value,
// other spellings of NaN and infinity, plus signs, leading zeros, bare points, underscores,
// unknown escapes and raw control characters in strings. Rows built as std::string(..., 3) keep an
// embedded NUL that a char pointer would cut off.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderRejects,
    ::testing::Values("", " ", "{", "}", "[", "]", "[1", "[1,", "[1,]", "{\"a\":1,}", "{,}", "[,1]",
                      "{\"a\"}", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{'a':1}", "{1:1}",
                      "{\"a\":1 \"b\":2}", "[1 2]", "{\"cmd\": \"ping\"} x",
                      "{\"cmd\": \"ping\"}{}", "{\"cmd\": \"ping\"", "1 2", "Inf", "-Inf", "nan",
                      "NAN", "infinity", "-NaN", "+1", "01", "-01", "00", "1.", ".5", "-", "--1",
                      "1.e5", "1e", "1e+", "1E-", "0x10", "1_000", "tru", "True", "nul", "nulll",
                      "falsey", "\"abc", "\"\\x41\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\\u\"",
                      "\"\\ud800\\udc0\"", "\"\\U0041\"", "\"\\'\"", "\"\\",
                      std::string("\"\0\"", 3), "\"a\tb\"", "\"a\nb\"", "\"\x1f\"",
                      "\xEF\xBB\xBF{}", "\x0B{}", "{}\x0C", "\xC2\xA0{}", std::string("{}\0", 3),
                      "[1]]", "[[]", "{\"a\":[}"));

// 400 digits is far past int64, and both the value and its negation must stay exact.
TEST(Reader, IntegerLiteralsStayExactAtAnySize) {
  std::string digits(400, '7');
  Value v = parse_json(digits);
  ASSERT_TRUE(v.is_int());
  EXPECT_EQ(v.as_int(), BigInt(digits));
  Value w = parse_json("-" + digits);
  EXPECT_EQ(w.as_int(), -BigInt(digits));
}

TEST(Reader, HugeIntegerLiteralParsesExactly) {
  // Large enough to take the divide-and-conquer path several levels deep.
  std::string digits = "9";
  // Since 7 and 10 are coprime, (i * 7 + 3) % 10 runs through every digit: 3, 0, 7, 4 and so on.
  for (int i = 0; i < 20000; ++i) digits += static_cast<char>('0' + (i * 7 + 3) % 10);
  Value v = parse_json(digits);
  ASSERT_TRUE(v.is_int());
  EXPECT_EQ(text_form(v), digits);
  // A reference value built one digit at a time, independent of how the reader splits the digits.
  BigInt naive = 0;
  for (char c : digits) naive = naive * 10 + (c - '0');
  EXPECT_EQ(v.as_int(), naive);
}

TEST(Reader, HugeIntegersWriteBackDigitForDigit) {
  // Sizes around the split powers 10^(512 * 2^j), and zero runs that the
  // padded low halves must keep.
  std::vector<std::string> cases;
  // Each size n yields four literals of exactly n digits, the negative one plus its sign. For n =
  // 2049 the third is "1", then 1024 zeros, then "7", then 1023 zeros.
  for (std::size_t n : {2049u, 4096u, 4097u, 8193u, 16384u, 16385u, 40000u}) {
    cases.push_back("1" + std::string(n - 1, '0'));
    cases.push_back(std::string(n, '9'));
    cases.push_back("1" + std::string(n / 2, '0') + "7" + std::string(n - n / 2 - 2, '0'));
    cases.push_back("-5" + std::string(n - 2, '0') + "3");
  }
  for (const std::string& digits : cases) {
    Value v = parse_json(digits);
    ASSERT_TRUE(v.is_int());
    EXPECT_EQ(text_form(v), digits) << digits.size();
    EXPECT_EQ(write_event(Object{{"n", v}}), "{\"n\": " + digits + "}");
  }
}

TEST(Reader, LongRealLiteralIsCorrectlyRounded) {
  // 0.1 written with many more digits than a double holds; the tail decides
  // nothing, so it must still read as the double nearest 0.1.
  std::string line = "0.1" + std::string(5000, '0') + "1";
  EXPECT_EQ(parse_json(line).as_real(), 0.1);
  // Halfway between two doubles, broken only by a digit far out.
  EXPECT_EQ(parse_json("9007199254740993.0000000000000000000000000001").as_real(),
            9007199254740994.0);
  EXPECT_EQ(parse_json("9007199254740993").as_int(), BigInt("9007199254740993"));
  // Exactly halfway with nothing after it, ties go to the even neighbour, which is 2^53.
  EXPECT_EQ(parse_json("9007199254740993.0").as_real(), 9007199254740992.0);
}

TEST(Reader, MillionOpenBracketsAreNotJson) {
  // Unclosed nesting a million deep must end in NotJson rather than a crash.
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), NotJson);
  EXPECT_THROW(parse_json(std::string(1'000'000, '{')), NotJson);
  std::string objects;
  for (int i = 0; i < 300'000; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_json(objects), NotJson);
}

TEST(Reader, MillionDeepValueParsesAndIsTornDownWithoutRecursion) {
  const int depth = 1'000'000;
  std::string line = std::string(depth, '[') + "1" + std::string(depth, ']');
  Value v = parse_json(line);
  const Value* p = &v;
  int levels = 0;
  // Walks down iteratively, one member per level, so the check itself adds no recursion.
  while (p->is_array()) {
    ASSERT_EQ(p->as_array().size(), 1u);
    p = &p->as_array()[0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_TRUE(identical(*p, Value(1)));
  Value copy = v;  // copying walks the depth too
  EXPECT_TRUE(identical(copy, v));
  std::string form = text_form(v);
  // text_form puts ", " only between members, so single-member arrays come out exactly as long as
  // the input.
  EXPECT_EQ(form.size(), line.size());
}

// The repeated k0 at the end must not add an entry. Size stays n, k0 stays first and holds "last",
// and find gives null for a missing key.
TEST(Reader, ManyKeysKeepOrderAndLastValue) {
  std::string line = "{";
  const int n = 200'000;
  for (int i = 0; i < n; ++i) line += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  line += "\"k0\": \"last\"}";
  Value v = parse_json(line);
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(o.begin()->first, "k0");
  EXPECT_EQ(o.find("k0")->as_text(), "last");
  EXPECT_EQ(o.find("k199999")->as_int(), 199999);
  EXPECT_EQ(o.find("nope"), nullptr);
}

}  // namespace
}  // namespace wire
