// The four value conversions that every command uses, and the text form of a
// value. Any thread: pure functions of their arguments.
#pragma once

#include "wire/value.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wire {

// A failed conversion. The kind decides which callers catch it; the text is
// ours and is shown after a command's own prefix.
class ConversionError : public std::runtime_error {
 public:
  enum class Kind { Type, Value, Overflow };
  ConversionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct TypeError : ConversionError {
  explicit TypeError(const std::string& what) : ConversionError(Kind::Type, what) {}
};
struct ValueError : ConversionError {
  explicit ValueError(const std::string& what) : ConversionError(Kind::Value, what) {}
};
struct OverflowError : ConversionError {
  explicit OverflowError(const std::string& what) : ConversionError(Kind::Overflow, what) {}
};

// To integer: exact. Reals truncate toward zero (NaN: ValueError, infinity:
// OverflowError); bools give 1/0; texts spell a decimal integer in ASCII
// digits (sign, white space around, single underscores between digits);
// null/array/object: TypeError. The white space around a number is the
// command line's without the separators U+001C..U+001F.
BigInt to_integer(const Value& v);

// to_integer, then held within the range of int64_t. For values that are
// clamped to a small range afterwards (speeds, levels, min/max).
std::int64_t to_int_saturating(const Value& v);

// Saturates an exact integer to int64_t.
std::int64_t saturate(const BigInt& i);

// To real: integers round to nearest, ties to even (too large:
// OverflowError); reals give themselves; bools 1.0/0.0; texts spell a
// decimal real ("1.", ".5", "1_000.5e-3"; beyond the range +-inf or +-0.0)
// or nan/inf/infinity in any case with a sign, white space around as for
// to_integer; null/array/object: TypeError.
double to_real(const Value& v);

// To text: a text gives itself, any other value its text form.
std::string to_text(const Value& v);

// Truth value: false, null, 0, 0.0, "", [] and {} are false.
bool truth(const Value& v);

// The text form of a value, as "unknown cmd: " shows it: texts unquoted at
// the top level, None, True/False, decimal integers, shortest round-trip
// reals (1.0, 1e-05, 1e+16, inf, nan), ['a', 1] and {'k': None}. Inside
// brackets a text is quoted: single quotes unless it holds a ' and no ",
// backslash escapes for the quote, \\, \t, \n, \r, other controls (\xhh),
// surrogates, separators and invisible format characters (\uhhhh).
// Deeply nested values are written without recursion.
std::string text_form(const Value& v);

// The shortest round-trip text of a real, in the form text_form uses.
std::string real_text(double d);

}  // namespace wire
