/*
 * Turns the host part of a URL into a typed host and its serialization. parse_host is the entry:
 * bracketed input goes to the IPv6 parser, hosts of non-special schemes are checked and escaped as
 * opaque text, and the rest are percent-decoded, mapped to ASCII (by lowering, or through libidn2
 * for non-ASCII text or xn-- labels), screened for forbidden characters and, when the last label
 * looks numeric, parsed as IPv4. Each success fills a ParsedHost whose text is the host as the URL
 * shows it; each failure is a UrlError.
 */
#include "support/url_host.hpp"

#include <idn2.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "support/ascii.hpp"

namespace quillfen::support::url_detail {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Characters that no host may hold; the domain check below widens this set.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) {
  // Adds the other C0 controls, '%' and DEL; applied after decoding, so "a%25b" becomes "a%b" and
  // fails here.
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Replaces %XX with two hex digits by its byte; a '%' not followed by two hex digits is copied as
// written.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
        is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// Returns at least one part and keeps empty ones, so "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

/// One part of an IPv4 address in decimal, octal (leading 0) or hex (0x); values past 2^32
/// saturate, since any of them fails the address anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" or "0X" selects hex and a '0' with more after it selects octal; a lone "0" stays decimal,
  // and a bare "0x" leaves no digits and yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
      // In octal, '8' and '9' are refused.
      if (digit >= radix) return std::nullopt;
    }
    value = value * radix + digit;
    // Capping at 2^40 keeps the running value from wrapping while leaving it above every limit
    // parse_ipv4 compares with.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain must be parsed as IPv4: true when its last label, ignoring one trailing
// empty label, is all decimal digits or parses as an IPv4 number; "a.1." and "a.0x7f" give true,
// "a.b" false.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    // A single empty part means the domain itself was empty.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is allowed: "1.2.3.4." still has four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Unexpected(UrlError::invalid_ipv4_address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Unexpected(UrlError::invalid_ipv4_address);
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte; the last fills the bytes left over.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Unexpected(UrlError::invalid_ipv4_address);
  // With n parts the last may take 5-n bytes: a lone part may reach 2^32-1, while four parts leave
  // it below 256. E.g. "0x7f.1": numbers 127 and 1, limit 2^24, address 127<<24 | 1, which is
  // 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Unexpected(UrlError::invalid_ipv4_address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Hosts of non-special schemes get no decoding and no IDNA mapping; forbidden characters fail, and
// controls and bytes above '~' are written as %XX.
Expected<ParsedHost, UrlError> parse_opaque_host(std::string_view input) {
  ParsedHost parsed;
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    // '%' is allowed here: an opaque host keeps its escapes as written.
    if (is_forbidden_host_char(u)) return Unexpected(UrlError::invalid_domain_character);
    if (in_c0_control_set(u)) {
      append_percent_escape(parsed.text, u);
    } else {
      parsed.text.push_back(c);
    }
  }
  // Marks the empty host so the caller can tell it apart from a missing one.
  parsed.empty = parsed.text.empty();
  parsed.host.kind = UrlHost::Kind::domain;
  parsed.host.domain = parsed.text;
  return parsed;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Finds any label starting with "xn--" in any case; such labels go through libidn2 so their
// punycode is checked.
bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return true;
  }
  return false;
}

}  // namespace

Expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain) && !has_ace_label(domain)) {
    // For ASCII without punycode labels, UTS 46 with these options only lowers the case.
    result.reserve(domain.size());
    for (char c : domain) result.push_back(ascii_lower(c));
  } else {
    // The library reads a NUL-terminated copy, so an embedded NUL would cut the input short; it is
    // refused first.
    if (domain.find('\0') != std::string_view::npos)
      return Unexpected(UrlError::invalid_domain_character);
    const std::string input(domain);
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return Unexpected(UrlError::invalid_international_domain_name);
    // The library allocates the output; it is copied, then released with idn2_free.
    result = out;
    idn2_free(out);
  }
  // An empty result, such as from an empty domain, fails.
  if (result.empty()) return Unexpected(UrlError::invalid_international_domain_name);
  return result;
}

// Parses the text between the brackets into eight 16-bit pieces. `piece` is the next piece to fill
// and `compress` the piece index where "::" stood; pieces after "::" are first written right after
// it and moved to the end at the close.
Expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const auto fail = [] { return Unexpected(UrlError::invalid_ipv6_address); };
  // A leading ':' is only accepted as the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is left unread, is neither ':' nor '.', and fails
    // below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dotted IPv4 tail: rewinds over the digits just read and reads them again as decimal; it
    // needs two free pieces, so it may start at piece 6 at the latest.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return fail();
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the very end fails.
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end. For "::1": compress is 1, one piece is written
  // at index 1, and the swap moves it to index 7, leaving zeros in 0 through 6.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 lets only runs of two or more zeros be compressed; the strict '>' keeps the
  // first of equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i >= *compress && i < *compress + best) {
      // A run at the start writes "::"; elsewhere the previous piece already wrote one ':', so one
      // more makes "::". E.g. 1,0,0,0,0,0,0,2 gives "1::2".
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    // Lower-case hex without leading zeros; buf holds at most four digits and the terminator.
    const int n = std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(pieces[i]));
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Dotted decimal, most significant byte first.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift) out.push_back('.');
  }
  return out;
}

Expected<ParsedHost, UrlError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Unexpected(UrlError::invalid_ipv6_address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Unexpected(address.error());
    ParsedHost parsed;
    parsed.host.kind = UrlHost::Kind::ipv6;
    parsed.host.ipv6 = *address;
    // The text keeps the brackets, as href and host_str show them.
    parsed.text = "[" + serialize_ipv6(*address) + "]";
    return parsed;
  }
  if (opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return Unexpected(ascii.error());
  for (char c : *ascii)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
      return Unexpected(UrlError::invalid_domain_character);
  ParsedHost parsed;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return Unexpected(address.error());
    parsed.host.kind = UrlHost::Kind::ipv4;
    parsed.host.ipv4 = *address;
    parsed.text = serialize_ipv4(*address);
    return parsed;
  }
  parsed.host.kind = UrlHost::Kind::domain;
  parsed.host.domain = *ascii;
  parsed.text = std::move(*ascii);
  return parsed;
}

}  // namespace quillfen::support::url_detail
