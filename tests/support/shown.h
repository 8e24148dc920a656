// Values as table cases show them in test names and failure messages: one
// line of printable ASCII, the same on every run, and different for values
// of different kinds (1, 1.0, "1" and true).
#pragma once

#include "wire/value.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace test {

// A text in double quotes: printable ASCII as it is, a quote or backslash
// escaped, tab, line feed and carriage return as \t, \n, \r, any other byte
// as \xHH. A text of more than 64 bytes by its first 40 and last 8 bytes and
// its length.
inline std::string shown(std::string_view text) {
  if (text.size() > 64) {
    return shown(text.substr(0, 40)) + "..." + shown(text.substr(text.size() - 8)) + " (" +
           std::to_string(text.size()) + " bytes)";
  }
  std::string out = "\"";
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out + '"';
}

inline std::string shown(const char* text) { return shown(std::string_view(text)); }
inline std::string shown(const std::string& text) { return shown(std::string_view(text)); }

// A real in its shortest round-trip digits, with ".0" where they would read
// as an integer; nan, inf and -inf as such.
inline std::string shown(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, r.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// An integer in decimal; one of more than 24 digits by its first ten and
// last six digits and its length.
inline std::string shown(const wire::BigInt& i) {
  std::string digits = i.str();
  const std::size_t sign = digits[0] == '-' ? 1 : 0;
  const std::size_t n = digits.size() - sign;
  if (n <= 24) return digits;
  return digits.substr(0, sign + 10) + "..." + digits.substr(digits.size() - 6) + " (" +
         std::to_string(n) + " digits)";
}

// null, true and false, integers, reals and texts as above, arrays and
// objects in brackets and braces.
inline std::string shown(const wire::Value& v) {
  switch (v.kind()) {
    case wire::Value::Kind::Null: return "null";
    case wire::Value::Kind::Bool: return v.as_bool() ? "true" : "false";
    case wire::Value::Kind::Int: return shown(v.as_int());
    case wire::Value::Kind::Real: return shown(v.as_real());
    case wire::Value::Kind::Text: return shown(v.as_text());
    case wire::Value::Kind::Array: {
      std::string out = "[";
      for (const wire::Value& e : v.as_array()) out += (out.size() > 1 ? ", " : "") + shown(e);
      return out + "]";
    }
    case wire::Value::Kind::Object: {
      std::string out = "{";
      for (const auto& [key, e] : v.as_object()) {
        out += (out.size() > 1 ? ", " : "") + shown(key) + ": " + shown(e);
      }
      return out + "}";
    }
  }
  return "?";
}

}  // namespace test
