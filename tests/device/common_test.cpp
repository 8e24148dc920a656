/*
 * Checks that ufotw_cmd turns two rotor speeds and two direction flags into a three-byte command.
 * The first byte is 0x05, and each side gets one byte whose top bit is set for counter-clockwise
 * and whose low seven bits hold the speed, truncated and clamped to 0..100. A table of rows drives
 * the value form through truncation, clamping, text, bools, null and containers. Further tests
 * compare the integer overload with the value overload, sweep speeds to check the byte ranges, and
 * check which conversion errors escape and that the left speed is converted first.
 */
#include "device/common.h"

#include "wire/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <string>
#include <vector>

namespace {

using device::DeviceCommand;
using device::ufotw_cmd;
using wire::Value;

// One table case; `what` labels a failure, and speeds and directions are wire values so a row can
// hold numbers, text, bools, null or containers.
struct Row {
  std::string what;
  Value left, right, left_ccw, right_ccw;
  DeviceCommand expected;
};

// Worked row: "50 ccw, 100 cw" gives 0x80 | 50 = 0xB2 for the left and 100 = 0x64 for the right.
// Directions go by truth value: the text "false" is non-empty and so counts as set, while 0.0,
// empty text, null and empty containers count as clear.
std::vector<Row> rows() {
  return {
      {"stop command", 0, 0, false, false, {0x05, 0x00, 0x00}},
      {"40 40 clockwise", 40, 40, false, false, {0x05, 0x28, 0x28}},
      {"50 ccw, 100 cw", 50, 100, true, false, {0x05, 0xB2, 0x64}},
      {"100 ccw, 0 ccw", 100, 0, true, true, {0x05, 0xE4, 0x80}},
      {"clamped both ways", 150, -5, false, true, {0x05, 0x64, 0x80}},
      {"101 clamps to 100", 101, 100, false, false, {0x05, 0x64, 0x64}},
      {"truncation before clamp", 99.99, 40.9, false, false, {0x05, 0x63, 0x28}},
      {"negative real truncates to 0", -0.5, -3.7, false, false, {0x05, 0x00, 0x00}},
      {"huge speeds without overflow",
       Value(wire::BigInt("1000000000000000000000000000000")),
       Value(wire::BigInt("-1000000000000000000000000000000")),
       false,
       false,
       {0x05, 0x64, 0x00}},
      {"text spelling an integer", "40", " 1_0 ", false, false, {0x05, 0x28, 0x0A}},
      {"bool speeds", true, false, false, false, {0x05, 0x01, 0x00}},
      {"direction by truth value", 0, 0, 1, "false", {0x05, 0x80, 0x80}},
      {"false-like directions", 0, 0, 0.0, "", {0x05, 0x00, 0x00}},
      {"empty containers are false",
       10,
       10,
       Value(wire::Array{}),
       Value(wire::Object{}),
       {0x05, 0x0A, 0x0A}},
      {"non-empty containers are true",
       10,
       10,
       Value(wire::Array{Value(0)}),
       Value(nullptr),
       {0x05, 0x8A, 0x0A}},
  };
}

TEST(UfotwCmd, TellingRowsAndEdges) {
  for (const Row& r : rows()) {
    // The row's label is streamed so a failing row names itself.
    EXPECT_EQ(ufotw_cmd(r.left, r.right, r.left_ccw, r.right_ccw), r.expected) << r.what;
  }
}

TEST(UfotwCmd, NoArgumentsIsTheStopCommand) {
  // The defaults yield the same bytes as the stop row.
  EXPECT_EQ(ufotw_cmd(), (DeviceCommand{0x05, 0x00, 0x00}));
}

// Over the int64 extremes and every flag combination, the integer overload must give the same
// bytes as the same numbers wrapped in Value, so clamping there cannot overflow either.
TEST(UfotwCmd, IntegerFormMatchesValueForm) {
  const std::vector<std::int64_t> speeds{INT64_MIN, -5, 0, 1, 40, 99, 100, 101, INT64_MAX};
  for (std::int64_t l : speeds) {
    for (std::int64_t r : speeds) {
      for (int dirs = 0; dirs < 4; ++dirs) {
        // Bit 0 sets the left flag and bit 1 the right, so 0..3 covers each combination once.
        const bool lc = dirs & 1, rc = dirs & 2;
        EXPECT_EQ(ufotw_cmd(l, r, lc, rc), ufotw_cmd(Value(l), Value(r), Value(lc), Value(rc)))
            << l << " " << r << " " << dirs;
      }
    }
  }
}

// Across -300..300 the direction bit must reflect only the flag and the speed bits never exceed
// 100, so clamping never spills into bit 7.
TEST(UfotwCmd, RotorBytesStayInTheirRanges) {
  for (int s = -300; s <= 300; ++s) {
    for (bool ccw : {false, true}) {
      const auto b = ufotw_cmd(s, 0, ccw, false)[1];
      EXPECT_EQ(b & 0x80, ccw ? 0x80 : 0x00);
      EXPECT_LE(b & 0x7F, 100);
    }
  }
}

// Null and containers must fail as Type errors, non-integer text and NaN as Value errors, and
// infinity as Overflow; the kind is checked for the left speed, and only the throw for the right.
TEST(UfotwCmd, SpeedThatDoesNotConvertFails) {
  struct Bad {
    Value v;
    wire::ConversionError::Kind kind;
  };
  const std::vector<Bad> bad{
      {Value(nullptr), wire::ConversionError::Kind::Type},
      {Value(wire::Array{}), wire::ConversionError::Kind::Type},
      {Value("1.5"), wire::ConversionError::Kind::Value},
      {Value("x"), wire::ConversionError::Kind::Value},
      {Value(std::nan("")), wire::ConversionError::Kind::Value},
      {Value(HUGE_VAL), wire::ConversionError::Kind::Overflow},
  };
  for (const Bad& b : bad) {
    try {
      ufotw_cmd(b.v, Value(0), Value(false), Value(false));
      // Reaching this line means the bad value converted; text_form renders it for the message.
      ADD_FAILURE() << "left " << wire::text_form(b.v) << " converted";
    } catch (const wire::ConversionError& e) {
      EXPECT_EQ(e.kind(), b.kind) << wire::text_form(b.v);
    }
    EXPECT_THROW(ufotw_cmd(Value(0), b.v, Value(false), Value(false)), wire::ConversionError);
  }
}

// Both speeds are bad, but the null left speed's Type error appears instead of the Value error "x"
// would give, so the left is converted first.
TEST(UfotwCmd, LeftSpeedFailsFirst) {
  try {
    ufotw_cmd(Value(nullptr), Value("x"), Value(false), Value(false));
    FAIL();
  } catch (const wire::ConversionError& e) {
    EXPECT_EQ(e.kind(), wire::ConversionError::Kind::Type);
  }
}

}  // namespace
