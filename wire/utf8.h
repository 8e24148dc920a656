// Generalised UTF-8: encoding and decoding code points, lone surrogates
// included. Internal to the wire library. Any thread: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire::detail {

// Appends the one- to four-byte sequence of a code point (0..0x10FFFF); a
// surrogate becomes its three-byte sequence.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

inline constexpr std::uint32_t INVALID_CODE_POINT = 0xFFFFFFFF;

// Decodes the code point that starts at s[i] (i < s.size()) and moves i past
// it. Surrogates encoded as three bytes are accepted; a byte that does not
// start a well-formed sequence gives INVALID_CODE_POINT and moves i by one.
inline std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (at(i + k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && cont(1)) {
      std::uint32_t cp = ((b0 & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
      i += 2;
      return cp;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && cont(1) && cont(2)) {
      std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
      if (cp >= 0x800) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && cont(1) && cont(2) && cont(3)) {
      std::uint32_t cp = ((b0 & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) |
                         ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  ++i;
  return INVALID_CODE_POINT;
}

// Which white space is meant: a command line's, or the one around a number
// in a text, which lacks the four separators U+001C..U+001F.
enum class Space { Line, Number };

// The byte length of the white-space character at s[i], or 0.
std::size_t white_space_at(std::string_view s, std::size_t i, Space kind);
// The byte length of the white-space character that ends s[0, end), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end, Space kind);
// s without white space at both ends.
std::string_view strip_white_space(std::string_view s, Space kind);

}  // namespace wire::detail
