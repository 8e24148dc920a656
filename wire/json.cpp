#include "wire/json.h"

#include "wire/decimal.h"
#include "wire/utf8.h"

#include <algorithm>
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
constexpr StringStops STRING_STOPS;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    levels_.emplace_back();  // level 0 receives the top-level value
    sink_ = &levels_[0].values;
  }

  Value read() {
    skip_space();
    for (;;) {
      // One value, or the opening of a container.
      char c = peek();
      if (c == '{' || c == '[') {
        ++p_;
        skip_space();
        bool object = c == '{';
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          if (object) {
            room().emplace_back(Object());
          } else {
            room().emplace_back(Array());
          }
        } else {
          open(object);
          if (object) keys_->push_back(read_key());
          continue;
        }
      } else {
        read_scalar(c);
      }

      // The value is in place: close every container that ends after it.
      for (;;) {
        if (kinds_.empty()) {
          skip_space();
          if (p_ != end_) fail();
          return std::move(levels_[0].values.back());
        }
        skip_space();
        char d = peek();
        ++p_;
        bool object = kinds_.back();
        if (d == ',') {
          skip_space();
          if (object) keys_->push_back(read_key());
          break;
        }
        if (d != (object ? '}' : ']')) fail();
        close();
      }
    }
  }

 private:
  [[noreturn]] static void fail() { throw NotJson(); }

  void read_scalar(char c) {
    switch (c) {
      case '"':
        ++p_;
        room().emplace_back(read_string());
        return;
      case 't':
        literal("true");
        room().emplace_back(true);
        return;
      case 'f':
        literal("false");
        room().emplace_back(false);
        return;
      case 'n':
        literal("null");
        room().emplace_back(nullptr);
        return;
      case 'N':
        literal("NaN");
        room().emplace_back(std::numeric_limits<double>::quiet_NaN());
        return;
      case 'I':
        literal("Infinity");
        room().emplace_back(std::numeric_limits<double>::infinity());
        return;
      case '-':
        if (p_ + 1 < end_ && p_[1] == 'I') {
          literal("-Infinity");
          room().emplace_back(-std::numeric_limits<double>::infinity());
          return;
        }
        read_number();
        return;
      default:
        if (!is_digit(c)) fail();
        read_number();
        return;
    }
  }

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
      while (p_ < end_ && !STRING_STOPS.stop[static_cast<unsigned char>(*p_)]) ++p_;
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
        default: fail();
      }
    }
  }

  void read_number() {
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
    if (real) {
      room().emplace_back(
          detail::parse_real(std::string_view(start, static_cast<std::size_t>(p_ - start))));
      return;
    }
    std::size_t n = static_cast<std::size_t>(digits_end - digits);
    if (n <= 19) {  // below 10^19 < 2^64
      std::uint64_t v = 0;
      for (const char* q = digits; q < digits_end; ++q)
        v = v * 10 + static_cast<std::uint64_t>(*q - '0');
      BigInt i(v);
      if (negative) i.backend().negate();
      room().emplace_back(std::move(i));
      return;
    }
    BigInt v = detail::parse_digits(std::string_view(digits, n));
    if (negative) v = -v;
    room().emplace_back(std::move(v));
  }

  // Each open container collects its members on its own level; a level is
  // kept once made, so sibling containers at the same depth reuse its room.
  struct Level {
    std::vector<Value> values;
    std::vector<std::string> keys;
    const char* from = nullptr;  // where the container opened
  };

  // The current level's values, with room for one more. A long array grows
  // by the count its rest of the line promises at the rate seen so far,
  // rather than by doubling, which moves every value several times.
  std::vector<Value>& room() {
    std::vector<Value>& v = *sink_;
    std::size_t n = v.size();
    if (n == v.capacity() && n >= 1024) {
      const char* from = levels_[kinds_.size()].from;
      auto used = static_cast<std::size_t>(p_ - from) + 1;
      auto left = static_cast<std::size_t>(end_ - p_);
      std::size_t more = static_cast<std::size_t>(
          static_cast<double>(left) * static_cast<double>(n) / static_cast<double>(used));
      v.reserve(std::clamp(n + more + 64, n + n / 2, n * 16));
    }
    return v;
  }

  void open(bool object) {
    kinds_.push_back(object);
    std::size_t depth = kinds_.size();
    if (levels_.size() == depth) levels_.emplace_back();
    levels_[depth].from = p_;
    sink_ = &levels_[depth].values;
    keys_ = &levels_[depth].keys;
  }

  // Builds the innermost open container from its level and hands it to the
  // level below. A large array takes the level's storage as it is; smaller
  // containers are allocated once at their final size.
  void close() {
    Level& level = levels_[kinds_.size()];
    std::vector<Value>& values = level.values;
    std::size_t n = values.size();
    Value done;
    if (kinds_.back()) {
      Object o;
      o.reserve(n);
      for (std::size_t i = 0; i < n; ++i) o.set(std::move(level.keys[i]), std::move(values[i]));
      level.keys.clear();
      values.clear();
      done = std::move(o);
    } else if (n >= TAKE_WHOLE && values.capacity() <= n + n / 2) {
      done = Value(Array(std::move(values)));
      values = std::vector<Value>();
    } else {
      Array a;
      a.reserve(n);
      for (std::size_t i = 0; i < n; ++i) a.push_back(std::move(values[i]));
      values.clear();
      done = Value(std::move(a));
    }
    kinds_.pop_back();
    std::size_t depth = kinds_.size();
    sink_ = &levels_[depth].values;
    keys_ = &levels_[depth].keys;
    sink_->push_back(std::move(done));
  }

  static constexpr std::size_t TAKE_WHOLE = 256;

  const char* p_;
  const char* end_;
  std::vector<bool> kinds_;    // the open containers, innermost last: object?
  std::vector<Level> levels_;  // levels_[d] for the container open at depth d
  std::vector<Value>* sink_;   // where the next value goes
  std::vector<std::string>* keys_ = nullptr;
};

// ---- Writer ----------------------------------------------------------------

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  char b[6] = {
      '\\',           'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
      HEX[unit & 0xF]};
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
constexpr PlainAscii PLAIN_ASCII;

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (i < n && PLAIN_ASCII.plain[static_cast<unsigned char>(s[i])]) ++i;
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
    if (cp == detail::INVALID_CODE_POINT) cp = 0xFFFD;  // texts from the reader are never invalid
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
      case Value::Kind::Text: append_string(out, value.as_text()); break;
      case Value::Kind::Int: detail::append_decimal(out, value.as_int()); break;
      case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
      case Value::Kind::Null: out += "null"; break;
      default: throw std::invalid_argument("event values are texts, integers, bools or null");
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace wire
