#include "wire/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include <gmp.h>

namespace wire::detail {

namespace {

std::uint64_t small_digits(const char* s, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
  return v;
}

// Radix conversion of long numbers is left to GMP, whose divide-and-conquer
// conversions ride on its FFT multiplication, so that their cost grows
// barely faster than the number's length: ten million digits take about half
// a second to read and a second to write. Numbers cross between the two
// libraries as their limbs, least significant first, which both keep in the
// same 64-bit words.
static_assert(sizeof(mp_limb_t) == sizeof(boost::multiprecision::limb_type));

class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  ~Mpz() { mpz_clear(z_); }
  mpz_ptr get() { return z_; }

 private:
  mpz_t z_;
};

// |i| into z.
void magnitude_to_mpz(const BigInt& i, Mpz& z) {
  const auto& b = i.backend();
  mpz_import(z.get(), b.size(), -1, sizeof(mp_limb_t), 0, 0, b.limbs());
}

// z >= 0 as a BigInt.
BigInt mpz_to_integer(Mpz& z) {
  BigInt r;
  const std::size_t n = mpz_size(z.get());
  if (n == 0) return r;
  const mp_limb_t* limbs = mpz_limbs_read(z.get());
  boost::multiprecision::import_bits(r, limbs, limbs + n, 0, false);
  return r;
}

}  // namespace

BigInt parse_digits(std::string_view digits) {
  if (digits.size() <= 19) return BigInt(small_digits(digits.data(), digits.size()));
  // The digits are checked already; GMP wants them NUL-terminated.
  const std::string text(digits);
  Mpz z;
  mpz_set_str(z.get(), text.c_str(), 10);
  return mpz_to_integer(z);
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
  Mpz z;
  magnitude_to_mpz(i, z);
  if (b.sign()) out.push_back('-');
  // The size in digits may be one too high; the text ends at its NUL.
  const std::size_t at = out.size();
  out.resize(at + mpz_sizeinbase(z.get(), 10) + 1);
  mpz_get_str(out.data() + at, 10, z.get());
  out.resize(at + std::char_traits<char>::length(out.data() + at));
}

double parse_real(std::string_view text) {
  double d = 0.0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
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
