// Exact conversions between decimal digit strings and integers, in
// near-linear time both ways so that a line with a huge integer cannot stall
// the reader or the writer. Internal to the wire library. Any thread.
#pragma once

#include "wire/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wire::detail {

// The value of a non-empty run of ASCII digits.
BigInt parse_digits(std::string_view digits);

// Appends the decimal digits of an integer, with a leading '-' when negative.
void append_decimal(std::string& out, const BigInt& i);

// The nearest double to a decimal real written as
// [-]digits[.digits][(e|E)[+-]digits] (at least one digit before the
// exponent); out-of-range values give +-inf or +-0.0 as correct rounding
// does.
double parse_real(std::string_view text);

}  // namespace wire::detail
