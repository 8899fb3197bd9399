/*
 * Turns decoded CBOR items into the short descriptions that error texts use, and widens
 * half-precision floats to doubles. describe picks a wording by the item's kind. For integers it
 * hands off to describe_integer, which must print negative values down to -2^64, a range no 64-bit
 * type holds. For floats it hands off to describe_float, which takes the shortest round-trip
 * digits and writes them out without an exponent.
 */
#include "protocol/cbor_item.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "support/debug_form.hpp"

namespace quillfen::protocol::cbor {

// 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room
// here.
std::string decimal(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

/// "integer `N`", with the 128-bit marking for negative values beyond 64 bits.
std::string describe_integer(const Item& item) {
  if (item.kind == Item::Kind::unsigned_int) return "integer `" + decimal(item.arg) + "`";
  // Below 2^63 the magnitude arg + 1 still fits in 64 bits: arg 0 is -1, and arg 999 is -1000.
  if (item.arg < (std::uint64_t{1} << 63)) return "integer `-" + decimal(item.arg + 1) + "`";
  // Take arg 2^64 - 1: the magnitude is 2^64, which needs 128 bits. decimal takes only 64 bits, so
  // the value is printed as magnitude / 10 = 1844674407370955161 followed by the last digit 6.
  const unsigned __int128 magnitude = static_cast<unsigned __int128>(item.arg) + 1;
  const auto high = static_cast<std::uint64_t>(magnitude / 10);
  const auto low = static_cast<unsigned>(magnitude % 10);
  return "integer `-" + decimal(high) + static_cast<char>('0' + low) + "` as i128";
}

bool is_wide_negative(const Item& item) {
  // An arg at or above 2^63 means a value below -2^63, which is outside int64.
  return item.kind == Item::Kind::negative_int && item.arg >= (std::uint64_t{1} << 63);
}

/// The shortest digits that read back to the same double, written out without an exponent.
std::string describe_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back exactly, e.g.
  // 1.5 as 1.5e+00 and 100 as 1e+02.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // sci is [-]d[.ddd]e(+|-)xx
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative, e - negative))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus sign is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // Worked: 0.00125 is 1.25e-03 with point -2, giving 0.00125; 100 is 1e+02 with point 3, padded
  // to 100.0; 1.5 has point 1 and splits to 1.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Item& item) {
  switch (item.kind) {
    case Item::Kind::unsigned_int:
    case Item::Kind::negative_int:
      return describe_integer(item);
    case Item::Kind::text:
      return "string " + support::debug_quoted(item.contents);
    case Item::Kind::bytes:
      return "byte array";
    case Item::Kind::array:
      return "sequence";
    case Item::Kind::map:
      return "map";
    case Item::Kind::boolean:
      return item.flag ? "boolean `true`" : "boolean `false`";
    case Item::Kind::null:
      return "null";
    case Item::Kind::floating:
      return "floating point `" + describe_float(item.number) + "`";
  }
  // Reached only for a kind value outside the listed enumerators.
  return {};
}

double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0) {
    // Exponent field 0 is subnormal: mantissa × 2^-24, with no implicit leading bit.
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Normal case: the implicit bit gives (1024 + mantissa) × 2^(exponent - 25), so 0x3C00
    // (exponent 15, mantissa 0) is 1024 × 2^-10 = 1.0.
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  // The sign is applied last, so 0x8000 gives -0.0 and a negative NaN stays NaN.
  return (h & 0x8000) ? -v : v;
}

}  // namespace quillfen::protocol::cbor
