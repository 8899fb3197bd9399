#pragma once
/// URLs parsed by the WHATWG URL Standard's basic URL parser, without a base URL.
///
///   auto url = Url::parse("tcp://[::1]:7000");
///   if (!url) return fail(std::string(url_error_message(url.error())));
///   url->scheme();    // "tcp"
///   url->host_str();  // "[::1]"
///   url->port();      // 7000

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"
#include "support/report.hpp"

namespace quillfen::support {

/// Why a URL failed to parse.
enum class UrlError : std::uint8_t {
  relative_url_without_base,
  empty_host,
  invalid_port,
  invalid_ipv4_address,
  invalid_ipv6_address,
  invalid_domain_character,
  invalid_international_domain_name,
};

/// "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
/// "invalid IPv6 address", "invalid domain character", "invalid international domain name".
std::string_view url_error_message(UrlError error);

/// The error as a report made where it is called, with the text of url_error_message().
inline Report to_report(UrlError error, Location where = Location::current()) {
  return Report(std::string(url_error_message(error)), where);
}

/// A host that is neither absent nor empty.
struct UrlHost {
  enum class Kind : std::uint8_t {
    domain,  // a domain of a special scheme, or the opaque host of any other scheme
    ipv4,
    ipv6,
  };
  Kind kind = Kind::domain;
  std::string domain;                   // domain: the serialized text
  std::uint32_t ipv4 = 0;               // ipv4: the address, first octet highest
  std::array<std::uint16_t, 8> ipv6{};  // ipv6: the eight pieces
};

/// The address as text: compressed, without brackets, an IPv4-mapped address in dotted form
/// (::ffff:127.0.0.1).
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces);

class Url {
 public:
  static Expected<Url, UrlError> parse(std::string_view input);

  /// The scheme, in lower case.
  const std::string& scheme() const { return scheme_; }
  /// Whether the path is opaque (unix:tmp/s, mailto:x).
  bool cannot_be_a_base() const { return opaque_path_; }
  const std::string& username() const { return username_; }
  /// None when there is no password or it is empty.
  std::optional<std::string_view> password() const;
  /// None when the URL has no host or an empty one (unix:///tmp/s).
  const std::optional<UrlHost>& host() const { return host_; }
  /// The host as serialized: an IPv6 address in brackets. None as for host().
  std::optional<std::string> host_str() const;
  /// The port written in the URL; a special scheme's default port is none.
  std::optional<std::uint16_t> port() const { return port_; }
  /// The path as serialized, percent-escapes kept.
  const std::string& path() const { return path_; }
  /// The query without "?", none when absent.
  const std::optional<std::string>& query() const { return query_; }
  /// The fragment without "#", none when absent.
  const std::optional<std::string>& fragment() const { return fragment_; }
  /// The whole URL serialized.
  const std::string& href() const { return href_; }

  /// Whether the URL has a host, empty or not (the serialization then holds "//").
  bool has_authority() const { return has_host_; }
  /// The host as serialized including an empty host: "" for unix:///tmp/s.
  const std::string& host_text() const { return host_text_; }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  bool has_host_ = false;
  std::string host_text_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

/// The structured debug form, logged as `parsed_url`:
/// Url { scheme: "tcp", cannot_be_a_base: false, username: "", password: None,
///       host: Some(Ipv6(::1)), port: Some(7000), path: "", query: None, fragment: None }
/// (on one line; a password shows only as Some(<redacted>)).
void append_debug(std::string& out, const Url& url);
std::string debug_form(const Url& url);

}  // namespace quillfen::support
