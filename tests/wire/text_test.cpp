/*
 * Tests three text helpers with tables of input and expected output. clean_line strips byte order
 * marks from the front and then ASCII and Unicode white space from both ends. decode_utf8_lossy
 * replaces each bad byte run with U+FFFD. first_chars cuts a string after a count of characters
 * rather than bytes.
 */
#include "wire/text.h"
#include "tests/support/shown.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace wire {
namespace {

// An input and the exact string the helper under test must return for it.
struct Case {
  std::string in;
  std::string out;
};

// A case is named by its input.
void PrintTo(const Case& c, std::ostream* os) { *os << test::shown(c.in); }

class CleanLine : public ::testing::TestWithParam<Case> {};

TEST_P(CleanLine, StripsBomsThenWhiteSpace) {
  EXPECT_EQ(clean_line(GetParam().in), GetParam().out);
}

const std::string BOM = "\xEF\xBB\xBF";

// Only byte order marks at the very start are removed, however many there are, and they go before
// the white space is trimmed. A mark after a space or at the end survives. A NUL is neither
// trimmed nor a mark, so "\0x" comes back whole.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanLine,
    ::testing::Values(Case{"", ""}, Case{"   ", ""}, Case{BOM, ""}, Case{BOM + BOM + BOM, ""},
                      Case{BOM + BOM + "{}", "{}"}, Case{BOM + " {} \t", "{}"},
                      // U+FEFF after white space is not removed, nor at the end.
                      Case{" " + BOM + "{}", BOM + "{}"}, Case{"{}" + BOM, "{}" + BOM},
                      Case{"\t\n\x0B\x0C\r\x1C\x1D\x1E\x1F x \x1F", "x"},
                      // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
                      // U+205F, U+3000.
                      Case{"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},
                      Case{"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
                      // Near misses: U+200B, U+180E, U+0086 and U+3001 are not white space.
                      Case{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                      Case{"x\xE1\xA0\x8E", "x\xE1\xA0\x8E"}, Case{"\xC2\x86x", "\xC2\x86x"},
                      Case{"x\xE3\x80\x81", "x\xE3\x80\x81"},
                      Case{std::string("\0x", 2), std::string("\0x", 2)}, Case{" a b ", "a b"}));

class DecodeLossy : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeLossy, ReplacesEachBadSubsequenceOnce) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().in), GetParam().out);
}

const std::string FFFD = "\xEF\xBF\xBD";

// A sequence that starts well but is cut off takes one replacement, as "\xE2\x82" does. A byte
// that can never begin a valid sequence takes its own replacement, as each byte of "\xC0\xAF"
// does.
INSTANTIATE_TEST_SUITE_P(Table, DecodeLossy,
                         ::testing::Values(Case{"abc", "abc"},
                                           Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                           Case{"a\xFF"
                                                "b",
                                                "a" + FFFD + "b"},
                                           Case{"\x80", FFFD}, Case{"\xC0\xAF", FFFD + FFFD},
                                           Case{"\xE2\x82", FFFD}, Case{"\xE2\x82x", FFFD + "x"},
                                           Case{"\xF0\x9F\x98", FFFD},
                                           // Encoded surrogates are not UTF-8: three replacements,
                                           // as E0/ED/F0/F4 limit their second byte.
                                           Case{"\xED\xA0\x80", FFFD + FFFD + FFFD},
                                           Case{"\xE0\x80\x80", FFFD + FFFD + FFFD},
                                           Case{"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
                                           Case{"\xF5\x80", FFFD + FFFD}, Case{"\xC3", FFFD}));

// Asking for more characters than exist returns the whole string. 100 three-byte characters cut at
// 80 keep 80 × 3 = 240 bytes, never splitting one.
TEST(FirstChars, CountsCharactersNotBytes) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_EQ(first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(s, 80), s);
  std::string line(100, 'x');
  EXPECT_EQ(first_chars(line, 80), std::string(80, 'x'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(first_chars(wide, 80).size(), 240u);
}

}  // namespace
}  // namespace wire
