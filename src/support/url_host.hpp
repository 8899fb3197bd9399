#pragma once
/// Host parsing of the URL parser: IPv4, IPv6, opaque hosts and domains.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/expected.hpp"
#include "support/url.hpp"

namespace quillfen::support::url_detail {

/// Appends `c` as %XX (upper-case hex).
inline void append_percent_escape(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

/// The C0 control percent-encode set: controls and everything above '~'.
inline bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }

/// A parsed host: its kind and its serialization ("" for the empty host).
struct ParsedHost {
  UrlHost host;
  std::string text;
  bool empty = false;
};

/// The host parser: `opaque` for the hosts of schemes that are not special.
Expected<ParsedHost, UrlError> parse_host(std::string_view input, bool opaque);

/// UTS 46 ToASCII as URLs use it (non-transitional, no hyphen, STD3 or length checks).
Expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

Expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input);

/// The compressed form of RFC 5952 that URLs write (no dotted tail).
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

std::string serialize_ipv4(std::uint32_t address);

}  // namespace quillfen::support::url_detail
