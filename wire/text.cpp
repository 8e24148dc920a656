/*
 * Finds Unicode white space straight from UTF-8 bytes, both forwards and backwards, and uses it to
 * trim lines. Also turns raw input bytes into valid UTF-8 with U+FFFD for broken parts, drops
 * leading byte order marks before trimming a command line, and cuts a text to its first n code
 * points.
 */
#include "wire/text.h"

#include "wire/utf8.h"

namespace wire {

namespace detail {

namespace {

inline unsigned char byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The three-byte white-space characters: U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool white_space3(unsigned char a, unsigned char b, unsigned char c) {
  // E1 9A 80 is the encoding of U+1680; E2 80 80..8A covers U+2000..U+200A, and E2 80 A8/A9/AF are
  // U+2028, U+2029 and U+202F.
  if (a == 0xE1) return b == 0x9A && c == 0x80;
  if (a == 0xE2) {
    if (b == 0x80) return c <= 0x8A ? c >= 0x80 : (c == 0xA8 || c == 0xA9 || c == 0xAF);
    return b == 0x81 && c == 0x9F;
  }
  return a == 0xE3 && b == 0x80 && c == 0x80;
}

bool white_space1(unsigned char a, Space kind) {
  // Bytes 0x09..0x0D are tab, line feed, vertical tab, form feed and carriage return; the
  // separators 0x1C..0x1F count only for Space::Line.
  return (a >= 0x09 && a <= 0x0D) || a == 0x20 || (kind == Space::Line && a >= 0x1C && a <= 0x1F);
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i, Space kind) {
  unsigned char a = byte(s, i);
  if (a < 0x80) return white_space1(a, kind) ? 1 : 0;
  std::size_t left = s.size() - i;
  // C2 85 and C2 A0 encode U+0085 and U+00A0, the two white-space characters with two-byte
  // encodings.
  if (a == 0xC2) return left >= 2 && (byte(s, i + 1) == 0x85 || byte(s, i + 1) == 0xA0) ? 2 : 0;
  if (left >= 3 && white_space3(a, byte(s, i + 1), byte(s, i + 2))) return 3;
  return 0;
}

// Requires end >= 1; the caller only asks while the view is non-empty.
std::size_t white_space_before(std::string_view s, std::size_t end, Space kind) {
  unsigned char z = byte(s, end - 1);
  if (z < 0x80) return white_space1(z, kind) ? 1 : 0;
  // Lead bytes are never continuation bytes, so a match cannot straddle the
  // end of another character.
  if (end >= 2 && byte(s, end - 2) == 0xC2 && (z == 0x85 || z == 0xA0)) return 2;
  if (end >= 3 && white_space3(byte(s, end - 3), byte(s, end - 2), z)) return 3;
  return 0;
}

std::string_view strip_white_space(std::string_view s, Space kind) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    // Reads only within s[0, end), so a three-byte match never looks past the part not yet
    // trimmed.
    std::size_t n = white_space_at(s.substr(0, end), begin, kind);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    // The view starts at begin, so bytes already stripped from the front cannot join a match at
    // the back. Example: C2 A0 20 78 20 09 gives begin 3, then end 5 and 4, which yields "x".
    std::size_t n = white_space_before(s.substr(begin), end - begin, kind);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace detail

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    std::size_t run = i;
    while (i < n && at(i) < 0x80) ++i;
    out.append(bytes.data() + run, i - run);
    if (i == n) break;
    // One well-formed sequence, or one U+FFFD for its longest valid prefix
    // (the maximal subpart), as the Unicode standard recommends.
    unsigned char b0 = at(i);
    std::size_t need;
    // The second-byte range excludes overlong forms (E0, F0), encoded surrogates (ED) and code
    // points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t k = 1;
    // The loop stops at the first bad byte or at the end of input. That byte is not consumed and
    // is read again as a new start. Example: E2 82 41 gives k = 2, so one U+FFFD is written and
    // then 'A'.
    for (; k <= need && i + k < n; ++k) {
      unsigned char b = at(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    if (k == need + 1) {
      out.append(bytes.data() + i, k);
    } else {
      out += REPLACEMENT;
    }
    i += k;
  }
  return out;
}

std::string clean_line(std::string_view line) {
  std::string_view s = line;
  while (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return std::string(detail::strip_white_space(s, detail::Space::Line));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  for (; i < text.size(); ++i) {
    // Counts lead bytes and stops at the (n+1)th, so the continuation bytes of the nth character
    // are kept. Example: "hé…" with n = 2 stops at byte 3; n = 0 gives "".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

}  // namespace wire
