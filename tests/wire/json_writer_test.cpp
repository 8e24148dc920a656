#include "tests/support/shown.h"
#include "wire/json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace wire {
namespace {

TEST(Writer, SeparatorsAndScalars) {
  EXPECT_EQ(write_event(Object{{"ev", "ready"}}), R"({"ev": "ready"})");
  EXPECT_EQ(write_event(Object{}), "{}");
  EXPECT_EQ(
      write_event(Object{
          {"ev", "tick"}, {"ls", 40}, {"lccw", false}, {"rs", -7}, {"rccw", true}, {"x", nullptr}}),
      R"({"ev": "tick", "ls": 40, "lccw": false, "rs": -7, "rccw": true, "x": null})");
  EXPECT_EQ(write_event(Object{{"n", BigInt("-123456789012345678901234567890")}}),
            R"({"n": -123456789012345678901234567890})");
}

struct Escape {
  std::string text;
  std::string written;  // the JSON string, quotes included
};

// A case is named by its text.
void PrintTo(const Escape& c, std::ostream* os) { *os << test::shown(c.text); }

class WriterEscapes : public ::testing::TestWithParam<Escape> {};

TEST_P(WriterEscapes, WritesPureAscii) {
  const Escape& c = GetParam();
  std::string line = write_event(Object{{"msg", c.text}});
  EXPECT_EQ(line, "{\"msg\": " + c.written + "}");
  for (char ch : line) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterEscapes,
    ::testing::Values(Escape{"plain / text ~", R"("plain / text ~")"}, Escape{"\"", R"("\"")"},
                      Escape{"\\", R"("\\")"}, Escape{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                      Escape{std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                      Escape{"\x0B", R"("\u000b")"}, Escape{"\x7F", R"("\u007f")"},
                      Escape{"\xC3\xA9", R"("\u00e9")"}, Escape{"\xC2\x85", R"("\u0085")"},
                      Escape{"\xEF\xBB\xBF{", R"("\ufeff{")"},
                      Escape{"\xE2\x82\xAC", R"("\u20ac")"},
                      Escape{"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
                      Escape{"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
                      // Lone surrogates held by a text come back as their own escapes.
                      Escape{"\xED\xA0\x80", R"("\ud800")"}, Escape{"\xED\xBF\xBF", R"("\udfff")"},
                      Escape{"\xED\xB0\x80\xED\xA0\x80", R"("\udc00\ud800")"},
                      // Bytes that are not UTF-8 at all never reach the line as they are.
                      Escape{"a\xFF"
                             "b\xC3",
                             R"("a\ufffdb\ufffd")"}));

TEST(Writer, KeysAreEscapedLikeValues) {
  EXPECT_EQ(write_event(Object{{"k\"\xC3\xA9", 1}}), R"({"k\"\u00e9": 1})");
}

TEST(Writer, RoundTripsThroughTheReader) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  // A low surrogate, then a high one: two lone surrogates in either order
  // would read back as one astral character.
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xBF\xBF\xED\xA0\x80";
  Object event{{"ev", "log"}, {"msg", all}, {"n", BigInt("1" + std::string(50, '0'))}};
  Value back = parse_json(write_event(event));
  EXPECT_TRUE(identical(back, Value(event)));
}

TEST(Writer, RejectsValuesThatNoEventCarries) {
  EXPECT_THROW(write_event(Object{{"x", 1.5}}), std::invalid_argument);
  EXPECT_THROW(write_event(Object{{"x", Value(Array{})}}), std::invalid_argument);
  EXPECT_THROW(write_event(Object{{"x", Object{}}}), std::invalid_argument);
}

}  // namespace
}  // namespace wire
