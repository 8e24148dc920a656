#include "wire/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

namespace wire::detail {

namespace {

// Below this many digits the plain chunked conversions are fastest.
constexpr std::size_t kBaseDigits = 512;

constexpr std::uint64_t kPow10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};

std::uint64_t small_digits(const char* s, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
  return v;
}

BigInt parse_chunked(const char* s, std::size_t n) {
  std::size_t first = n % 19 == 0 ? 19 : n % 19;
  BigInt r = small_digits(s, first);
  for (std::size_t i = first; i < n; i += 19) {
    r *= kPow10[19];
    r += small_digits(s + i, 19);
  }
  return r;
}

// powers[j] = 10^(kBaseDigits << j), grown on demand.
const BigInt& power(std::vector<BigInt>& powers, std::size_t j) {
  if (powers.empty()) powers.push_back(boost::multiprecision::pow(BigInt(10), kBaseDigits));
  while (powers.size() <= j) powers.push_back(powers.back() * powers.back());
  return powers[j];
}

// Splits at a power of ten shared by every node of the same size, so that
// the work is dominated by a few large (Karatsuba) multiplications.
BigInt parse_split(const char* s, std::size_t n, std::vector<BigInt>& powers) {
  if (n <= 2 * kBaseDigits) return parse_chunked(s, n);
  std::size_t j = 0;
  while ((kBaseDigits << (j + 1)) < n) ++j;
  std::size_t low = kBaseDigits << j;
  BigInt high = parse_split(s, n - low, powers);
  high *= power(powers, j);
  high += parse_split(s + n - low, low, powers);
  return high;
}

// Appends the digits of 0 <= x, left-padded with zeros to `width` digits.
void append_small(std::string& out, const BigInt& x, std::size_t width) {
  std::string d = x.str();
  if (d.size() < width) out.append(width - d.size(), '0');
  out += d;
}

std::size_t bit_length(const BigInt& x) { return x == 0 ? 0 : boost::multiprecision::msb(x) + 1; }

// floor(2^(2n) / d) for a d of n bits, by Newton's iteration from the
// reciprocal of d's upper half, so that it costs a few multiplications.
BigInt reciprocal(const BigInt& d, std::size_t n) {
  const BigInt scale = BigInt(1) << (2 * n);
  BigInt r;
  if (n <= 512) {
    r = scale / d;
  } else {
    std::size_t h = (n + 1) / 2;
    r = reciprocal(d >> (n - h), h) << (n - h);
    BigInt e = scale - d * r;
    if (e >= 0) {
      r += (r * e) >> (2 * n);
    } else {
      r -= (r * BigInt(-e)) >> (2 * n);
    }
  }
  // The estimate is off by a few units at most; make it exact.
  BigInt t = d * r;
  while (t > scale) {
    --r;
    t -= d;
  }
  while (scale - t >= d) {
    ++r;
    t += d;
  }
  return r;
}

// Powers 10^(kBaseDigits << j) and their reciprocals, made on demand.
struct Powers {
  std::vector<BigInt> power;
  std::vector<BigInt> inverse;
  std::vector<std::size_t> bits;

  const BigInt& at(std::size_t j) { return ::wire::detail::power(power, j); }

  // q = x / P_j and r = x % P_j, for x < P_j^2 (Barrett reduction).
  void divide(const BigInt& x, std::size_t j, BigInt& q, BigInt& r) {
    const BigInt& p = at(j);
    while (inverse.size() <= j) {
      std::size_t k = inverse.size();
      std::size_t n = bit_length(at(k));
      bits.push_back(n);
      inverse.push_back(reciprocal(at(k), n));
    }
    q = (x * inverse[j]) >> (2 * bits[j]);
    r = x - q * p;
    while (r >= p) {
      r -= p;
      ++q;
    }
  }
};

void append_split(std::string& out, const BigInt& x, std::size_t width, Powers& powers) {
  std::size_t bits = bit_length(x);
  // x has `low` or `low + 1` digits.
  std::size_t low = bits == 0 ? 1 : static_cast<std::size_t>(static_cast<double>(bits - 1) * 0.30102999566398) + 1;
  if (low <= 4 * kBaseDigits && width <= 4 * kBaseDigits) {
    append_small(out, x, width);
    return;
  }
  std::size_t j = 0;
  if (width == 0) {
    // The split power with P_j <= x < P_j^2 = P_(j+1): the high part is
    // then non-zero and the low part has exactly kBaseDigits << j digits.
    while ((kBaseDigits << (j + 1)) <= low - 1) ++j;
    if (x >= powers.at(j + 1)) ++j;
  } else {
    // x < 10^width <= P_j^2.
    while ((kBaseDigits << (j + 1)) < width) ++j;
  }
  std::size_t digits = kBaseDigits << j;
  BigInt q, r;
  powers.divide(x, j, q, r);
  if (width == 0 || width > digits) append_split(out, q, width == 0 ? 0 : width - digits, powers);
  append_split(out, r, digits, powers);
}

}  // namespace

BigInt parse_digits(std::string_view digits) {
  if (digits.size() <= 19) return BigInt(small_digits(digits.data(), digits.size()));
  std::vector<BigInt> powers;
  return parse_split(digits.data(), digits.size(), powers);
}

void append_decimal(std::string& out, const BigInt& i) {
  const auto& b = i.backend();
  if (b.size() == 1) {
    char buf[24];
    char* p = buf;
    if (b.sign()) *p++ = '-';
    auto r = std::to_chars(p, buf + sizeof buf, static_cast<std::uint64_t>(*b.limbs()));
    out.append(buf, r.ptr);
    return;
  }
  Powers powers;
  if (i < 0) {
    out.push_back('-');
    append_split(out, BigInt(-i), 0, powers);
  } else {
    append_split(out, i, 0, powers);
  }
}

std::string decimal_text(const BigInt& i) {
  std::string out;
  append_decimal(out, i);
  return out;
}

double parse_real(std::string_view text) {
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d,
                                   std::chars_format::general);
  if (ec == std::errc()) return d;
  // Out of range: decide between overflow and underflow by the decimal
  // exponent of the leading non-zero digit.
  bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  bool seen_point = false, found = false, in_integer_part = false;
  std::int64_t int_digits = 0, first_pos = 0, fraction_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_point) {
      if (!found && c != '0') {
        found = in_integer_part = true;
        first_pos = int_digits;
      }
      ++int_digits;
    } else if (!found) {
      if (c != '0') {
        found = true;
      } else {
        ++fraction_zeros;
      }
    }
  }
  if (!found) return negative ? -0.0 : 0.0;
  std::int64_t magnitude = in_integer_part ? int_digits - 1 - first_pos : -(fraction_zeros + 1);
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000'000'000LL) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  bool overflow = magnitude + exponent > 0;
  double r = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -r : r;
}

}  // namespace wire::detail
