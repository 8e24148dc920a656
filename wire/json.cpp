#include "wire/json.h"

#include "wire/decimal.h"
#include "wire/utf8.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace wire {

namespace {

// ---- Reader ----------------------------------------------------------------

// Characters that end a run of plain string content: '"', '\\' and the
// control characters, which JSON allows only as escapes.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Value read() {
    // The containers still open, innermost last, and the key that waits for
    // its value in each open object.
    std::vector<Value> open;
    std::vector<std::string> keys;
    skip_space();
    for (;;) {
      Value v;
      bool complete = true;
      char c = peek();
      switch (c) {
        case '{':
          ++p_;
          skip_space();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            v = Object();
          } else {
            open.emplace_back(Object());
            keys.push_back(read_key());
            complete = false;
          }
          break;
        case '[':
          ++p_;
          skip_space();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            v = Array();
          } else {
            open.emplace_back(Array());
            complete = false;
          }
          break;
        case '"':
          ++p_;
          v = read_string();
          break;
        case 't':
          literal("true");
          v = true;
          break;
        case 'f':
          literal("false");
          v = false;
          break;
        case 'n':
          literal("null");
          v = nullptr;
          break;
        case 'N':
          literal("NaN");
          v = std::numeric_limits<double>::quiet_NaN();
          break;
        case 'I':
          literal("Infinity");
          v = std::numeric_limits<double>::infinity();
          break;
        case '-':
          if (p_ + 1 < end_ && p_[1] == 'I') {
            literal("-Infinity");
            v = -std::numeric_limits<double>::infinity();
          } else {
            v = read_number();
          }
          break;
        default:
          if (!is_digit(c)) fail();
          v = read_number();
          break;
      }
      if (!complete) continue;

      // Hand the finished value to its container, closing every container
      // that ends right after it.
      for (;;) {
        if (open.empty()) {
          skip_space();
          if (p_ != end_) fail();
          return v;
        }
        Value& top = open.back();
        bool in_array = top.is_array();
        if (in_array) {
          top.as_array().push_back(std::move(v));
        } else {
          top.as_object().set(std::move(keys.back()), std::move(v));
          keys.pop_back();
        }
        skip_space();
        char d = peek();
        ++p_;
        if (d == ',') {
          skip_space();
          if (!in_array) keys.push_back(read_key());
          break;
        }
        if (d != (in_array ? ']' : '}')) fail();
        v = std::move(top);
        open.pop_back();
      }
    }
  }

 private:
  [[noreturn]] static void fail() { throw NotJson(); }

  char peek() const {
    if (p_ == end_) fail();
    return *p_;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  void literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) fail();
    p_ += n;
  }

  // A key, the colon after it and the white space around the colon.
  std::string read_key() {
    if (peek() != '"') fail();
    ++p_;
    std::string key = read_string();
    skip_space();
    if (peek() != ':') fail();
    ++p_;
    skip_space();
    return key;
  }

  // Four hex digits after "\u".
  std::uint32_t read_hex4() {
    if (end_ - p_ < 4) fail();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) fail();
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  // The rest of a string after its opening quote.
  std::string read_string() {
    std::string out;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !kStringStops.stop[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) fail();
      char c = *p_++;
      if (c == '"') return out;
      if (c != '\\') fail();  // a raw control character
      if (p_ == end_) fail();
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          // A high surrogate directly followed by an escaped low one is one
          // astral character; any other surrogate stays on its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            std::uint32_t low = 0;
            bool ok = true;
            for (int i = 0; i < 4; ++i) {
              int h = hex_value(p_[i]);
              if (h < 0) {
                ok = false;
                break;
              }
              low = low * 16 + static_cast<std::uint32_t>(h);
            }
            if (ok && low >= 0xDC00 && low <= 0xDFFF) {
              p_ += 4;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;
            }
          }
          detail::append_utf8(out, cp);
          break;
        }
        default:
          fail();
      }
    }
  }

  Value read_number() {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_) fail();
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      fail();
    }
    const char* digits_end = p_;
    bool real = false;
    // Neither '.' nor an exponent may follow an integer in any other way,
    // so a malformed fraction or exponent rejects the line at once.
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail();
      while (p_ < end_ && is_digit(*p_)) ++p_;
      real = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail();
      while (p_ < end_ && is_digit(*p_)) ++p_;
      real = true;
    }
    if (real) return detail::parse_real(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    std::size_t n = static_cast<std::size_t>(digits_end - digits);
    if (n <= 18) {
      std::int64_t v = 0;
      for (const char* q = digits; q < digits_end; ++q) v = v * 10 + (*q - '0');
      return BigInt(negative ? -v : v);
    }
    BigInt v = detail::parse_digits(std::string_view(digits, n));
    if (negative) v = -v;
    return v;
  }

  const char* p_;
  const char* end_;
};

// ---- Writer ----------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  char b[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
               kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(b, 6);
}

// Printable ASCII other than '"' and '\\' is written as it is.
struct PlainAscii {
  bool plain[256] = {};
  constexpr PlainAscii() {
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
  }
};
constexpr PlainAscii kPlainAscii;

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (i < n && kPlainAscii.plain[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_u_escape(out, c); break;
      }
      continue;
    }
    std::uint32_t cp = detail::decode_utf8(s, i);
    if (cp == detail::kInvalid) cp = 0xFFFD;  // texts from the reader are never invalid
    if (cp < 0x10000) {
      append_u_escape(out, cp);  // lone surrogates included
    } else {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out.push_back('"');
}

}  // namespace

Value parse_json(std::string_view line) { return Reader(line).read(); }

std::string write_event(const Object& event) {
  std::string out;
  out.reserve(16 + event.size() * 24);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out += ", ";
    first = false;
    append_string(out, key);
    out += ": ";
    switch (value.kind()) {
      case Value::Kind::Text:
        append_string(out, value.as_text());
        break;
      case Value::Kind::Int:
        detail::append_decimal(out, value.as_int());
        break;
      case Value::Kind::Bool:
        out += value.as_bool() ? "true" : "false";
        break;
      case Value::Kind::Null:
        out += "null";
        break;
      default:
        throw std::invalid_argument("event values are texts, integers, bools or null");
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace wire
