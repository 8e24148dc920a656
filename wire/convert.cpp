/*
 * Turns a Value into an integer, a real, a text or a truth value, and gives any Value a readable
 * text form. Texts are read as number literals with an optional sign and underscores between
 * digits; for reals, case-insensitive nan and inf words are also accepted. The literal is rebuilt
 * without underscores and handed to detail::parse_digits or detail::parse_real. Failures throw
 * ValueError, OverflowError or TypeError. text_form writes nested containers through an explicit
 * stack, quoting texts with append_quoted so invisible characters show as escapes.
 */
#include "wire/convert.h"

#include "wire/decimal.h"
#include "wire/text.h"
#include "wire/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace wire {

namespace {

// How many characters of a bad text an error message quotes.
constexpr std::size_t QUOTED_CHARS = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
    default: return "this value";
  }
}

// Characters that the quoted form of a text shows as an escape: the Unicode
// separators and a few invisible format, private-use and non-characters.
bool hidden(std::uint32_t cp) {
  if (cp < 0xA0) return true;  // C1 controls (C0 and DEL are handled before)
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x061C) return true;
  if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x06DD || cp == 0x070F) return true;
  if (cp >= 0x2000 && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202F) return true;
  if (cp >= 0x205F && cp <= 0x206F) return true;
  if (cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0xD800 && cp <= 0xF8FF) return true;  // surrogates and private use
  // (cp & 0xFFFE) == 0xFFFE holds for the last two code points of every plane, such as U+FFFE,
  // U+1FFFF and U+10FFFF.
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return true;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F) || cp >= 0xF0000) return true;
  return false;
}

// Writes a backslash, the tag, and then exactly `digits` lowercase hex digits of v, high nibble
// first. For example, v = 0x85 with 'x' and 2 gives \x85; bits above those digits are dropped.
void append_hex(std::string& out, char tag, std::uint32_t v, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(tag);
  for (int i = digits - 1; i >= 0; --i) out.push_back(HEX[(v >> (4 * i)) & 0xF]);
}

// A text in quotes as it appears inside the text form of an array or
// object: single quotes unless the text holds a single quote and no double
// one; backslash escapes for the quote, the backslash, \t \n \r and
// invisible characters.
void append_quoted(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes are the default. "it's" is written in double quotes with no escape. A text
  // holding both kinds of quote keeps single quotes and escapes each single quote.
  char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        // Other C0 controls and DEL become \x escapes, so 0x1B is written \x1b.
        append_hex(out, 'x', c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    std::size_t start = i;
    std::uint32_t cp = detail::decode_utf8(s, i);
    if (cp == detail::INVALID_CODE_POINT) {
      out += "\xEF\xBF\xBD";
    } else if (!hidden(cp)) {
      out.append(s.data() + start, i - start);
    } else if (cp < 0x100) {
      append_hex(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
  }
  out.push_back(quote);
}

std::string quoted_for_error(const std::string& text) {
  // Quotes at most 200 characters, counted as characters so that no multibyte one is split, and
  // marks a cut with "...".
  std::string head = first_chars(text, QUOTED_CHARS);
  std::string out;
  append_quoted(out, head);
  if (head.size() < text.size()) out += "...";
  return out;
}

// Every "digit ('_'? digit)*" from s[i]; false if there is none or an
// underscore is misplaced. Appends the digits to `digits`.
bool digit_part(std::string_view s, std::size_t& i, std::string& digits) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  for (;;) {
    while (i < s.size() && is_digit(s[i])) digits.push_back(s[i++]);
    // An underscore is skipped only when a digit follows it, so "1_000" gives 1000. For "1__0" or
    // "1_" the scan stops at the underscore, and the caller sees unread input.
    if (i + 1 < s.size() && s[i] == '_' && is_digit(s[i + 1])) {
      ++i;
      continue;
    }
    return true;
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Only a is lowered, so b must be passed in lowercase.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

BigInt text_to_integer(const std::string& text) {
  std::string_view s = detail::strip_white_space(text, detail::Space::Number);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  // Fails when there are no digits, as for "" or "-", or when anything is left after them. The
  // sign is kept apart and applied after the digits are parsed.
  if (!digit_part(s, i, digits) || i != s.size()) {
    throw ValueError("invalid literal for an integer: " + quoted_for_error(text));
  }
  BigInt v = detail::parse_digits(digits);
  if (negative) v = -v;
  return v;
}

double text_to_real(const std::string& text) {
  std::string_view s = detail::strip_white_space(text, detail::Space::Number);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The special words are matched against everything after the sign, so "-Infinity" and "+nan" are
  // accepted.
  std::string_view word = s.substr(i);
  if (ascii_iequal(word, "nan")) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  if (ascii_iequal(word, "inf") || ascii_iequal(word, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // digit_part ["." [digit_part]] | "." digit_part, then an optional
  // exponent; written out again without underscores for the parse.
  std::string canon = negative ? "-" : "";
  bool ok = true;
  // At least one of the two digit parts must be present: "1.", ".5" and "1.5" pass, while "."
  // alone fails. canon copies what was read, so "1_0.5e3" becomes "10.5e3".
  bool int_part = digit_part(s, i, canon);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    canon.push_back('.');
    if (i < s.size() && is_digit(s[i])) frac_part = digit_part(s, i, canon);
  }
  if (!int_part && !frac_part) ok = false;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    canon.push_back('e');
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) canon.push_back(s[i++]);
    // An exponent needs digits after its optional sign, so "1e" and "1e+" fail.
    ok = digit_part(s, i, canon);
  }
  if (!ok || i != s.size()) {
    throw ValueError("invalid literal for a real: " + quoted_for_error(text));
  }
  return detail::parse_real(canon);
}

// Exact: a finite double with |d| >= 2^63 is an integer times a power of two.
BigInt truncate_real(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert infinity to integer");
  double t = std::trunc(d);
  // 9.2e18 is just below 2^63 (about 9.22e18), so any truncated value under it fits int64 and
  // converts directly.
  if (std::fabs(t) < 9.2e18) return BigInt(static_cast<std::int64_t>(t));
  int exponent = 0;
  // For larger values, frexp gives a mantissa in [0.5, 1). Scaling it by 2^53 yields the exact
  // integer significand, which is then shifted left by exponent - 53. For 2^63, m = 0.5 and
  // exponent = 64, so 2^52 is shifted left by 11.
  double m = std::frexp(std::fabs(t), &exponent);
  BigInt r = static_cast<std::int64_t>(std::ldexp(m, 53));
  r <<= static_cast<unsigned>(exponent - 53);
  return t < 0 ? BigInt(-r) : r;
}

// The nearest double, ties to even.
double integer_to_real(const BigInt& i) {
  if (i == 0) return 0.0;
  bool negative = i < 0;
  BigInt m = negative ? BigInt(-i) : i;
  std::size_t bits = boost::multiprecision::msb(m) + 1;
  double d;
  if (bits <= 64) {
    d = static_cast<double>(static_cast<std::uint64_t>(m));
  } else {
    // Keep the top 64 bits and fold every lower bit into the last one, so
    // that the hardware conversion rounds as the exact value would.
    if (bits > 1025) throw OverflowError("int too large to convert to float");
    std::size_t shift = bits - 64;
    // sticky is set when any bit below the kept 64 is nonzero. For a 70-bit value, shift is 6.
    // Folding those bits into bit 0 keeps a value just above a rounding midpoint from being
    // rounded as an exact tie.
    bool sticky = boost::multiprecision::lsb(m) < shift;
    std::uint64_t top = static_cast<std::uint64_t>(m >> shift);
    if (sticky) top |= 1;
    d = std::ldexp(static_cast<double>(top), static_cast<int>(shift));
  }
  // The kept bits can round up past the largest finite double, so the result is checked again.
  if (std::isinf(d)) throw OverflowError("int too large to convert to float");
  return negative ? -d : d;
}

}  // namespace

BigInt to_integer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Bool: return BigInt(v.as_bool() ? 1 : 0);
    case Value::Kind::Real: return truncate_real(v.as_real());
    case Value::Kind::Text: return text_to_integer(v.as_text());
    default: throw TypeError(std::string("cannot convert ") + kind_name(v) + " to an integer");
  }
}

std::int64_t saturate(const BigInt& i) {
  static const BigInt HIGHEST = std::numeric_limits<std::int64_t>::max();
  static const BigInt LOWEST = std::numeric_limits<std::int64_t>::min();
  if (i > HIGHEST) return std::numeric_limits<std::int64_t>::max();
  if (i < LOWEST) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(i);
}

std::int64_t to_int_saturating(const Value& v) {
  if (v.is_real()) {
    double d = v.as_real();
    if (std::isnan(d)) throw ValueError("cannot convert NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert infinity to integer");
    // Every double at or beyond +-2^63 saturates; within, truncation fits.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // Every other kind goes through to_integer, so texts and bools follow its rules and its errors.
  return saturate(to_integer(v));
}

double to_real(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return integer_to_real(v.as_int());
    case Value::Kind::Real: return v.as_real();
    case Value::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Text: return text_to_real(v.as_text());
    default: throw TypeError(std::string("cannot convert ") + kind_name(v) + " to a real");
  }
}

std::string to_text(const Value& v) { return v.is_text() ? v.as_text() : text_form(v); }

bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::Real: return v.as_real() != 0.0;  // NaN is true
    case Value::Kind::Text: return !v.as_text().empty();
    case Value::Kind::Array: return !v.as_array().empty();
    case Value::Kind::Object: return !v.as_object().empty();
  }
  return true;
}

std::string real_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // always with an exponent. For example, 0.0025 gives "2.5e-03".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)xx": split it into sign, digits and exponent.
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int point = exponent + 1;  // digits before the decimal point
  // Positional notation is used only for 1e-4 <= |d| < 1e16, where point runs from -3 to 16.
  // 0.0025 has exponent -3 and point -2, so it becomes "0." plus two zeros plus "25". 1e16 stays
  // "1e+16".
  if (point <= -4 || point > 16) return std::string(sci);
  std::string out = negative ? "-" : "";
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// The text form of a scalar (or the opening of a container); texts quoted.
void append_form(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "None"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Kind::Int: detail::append_decimal(out, v.as_int()); break;
    case Value::Kind::Real: out += real_text(v.as_real()); break;
    case Value::Kind::Text: append_quoted(out, v.as_text()); break;
    case Value::Kind::Array: out.push_back('['); break;
    case Value::Kind::Object: out.push_back('{'); break;
  }
}

}  // namespace

// A text at the top comes back unquoted; a text only gets quotes when it sits inside an array or
// object.
std::string text_form(const Value& v) {
  if (v.is_text()) return v.as_text();
  std::string out;
  append_form(out, v);
  if (!v.is_array() && !v.is_object()) return out;
  // Open containers and how many of their members are written, innermost
  // last: deep values are written without recursion.
  struct Open {
    const Value* container;
    std::size_t done;
    Object::const_iterator next;
  };
  std::vector<Open> open;
  open.push_back({&v, 0, v.is_object() ? v.as_object().begin() : Object::const_iterator()});
  while (!open.empty()) {
    Open& top = open.back();
    const Value* child;
    if (top.container->is_array()) {
      const Array& a = top.container->as_array();
      if (top.done == a.size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.done > 0) out += ", ";
      child = &a[top.done++];
    } else {
      const Object& o = top.container->as_object();
      if (top.next == o.end()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.done > 0) out += ", ";
      append_quoted(out, top.next->first);
      out += ": ";
      child = &top.next->second;
      ++top.next;
      ++top.done;
    }
    append_form(out, *child);
    // append_form has already written the child's opening bracket. Pushing the child makes the
    // loop finish it before returning to its parent.
    if (child->is_array() || child->is_object()) {
      open.push_back(
          {child, 0, child->is_object() ? child->as_object().begin() : Object::const_iterator()});
    }
  }
  return out;
}

}  // namespace wire
