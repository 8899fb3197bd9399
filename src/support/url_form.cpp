// Accessors, failure messages and the debug form of parsed URLs.

#include "support/url.hpp"

#include "support/debug_form.hpp"
#include "support/url_host.hpp"

namespace quillfen::support {

// Maps each parse error to the text that the table tests' "ERR <message>" expectations compare
// against.
std::string_view url_error_message(UrlError error) {
  switch (error) {
    case UrlError::relative_url_without_base:
      return "relative URL without a base";
    case UrlError::empty_host:
      return "empty host";
    case UrlError::invalid_port:
      return "invalid port number";
    case UrlError::invalid_ipv4_address:
      return "invalid IPv4 address";
    case UrlError::invalid_ipv6_address:
      return "invalid IPv6 address";
    case UrlError::invalid_domain_character:
      return "invalid domain character";
    case UrlError::invalid_international_domain_name:
      return "invalid international domain name";
  }
  // Reached only for a value outside the named enumerators, since each of them returns inside the
  // switch.
  return "invalid URL";
}

// An empty stored password reads as absent, so "user:@h" and "user@h" give the same result here.
std::optional<std::string_view> Url::password() const {
  if (password_.empty()) return std::nullopt;
  return std::string_view(password_);
}

std::optional<std::string> Url::host_str() const {
  // With no parsed host there is no text, whatever the stored text holds.
  if (!host_) return std::nullopt;
  return host_text_;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  bool mapped = pieces[5] == 0xffff;
  for (int i = 0; i < 5; ++i) mapped = mapped && pieces[i] == 0;
  if (!mapped) return url_detail::serialize_ipv6(pieces);
  return "::ffff:" + url_detail::serialize_ipv4((std::uint32_t{pieces[6]} << 16) | pieces[7]);
}

// Builds a one-line form of scheme, cannot_be_a_base, username, password, host, port, path, query
// and fragment in that order, with optional parts written as None or Some(...).
void append_debug(std::string& out, const Url& url) {
  const auto optional_text = [&](const std::optional<std::string>& text) {
    if (!text) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug_quoted(out, *text);
    out += ')';
  };
  out += "Url { scheme: ";
  append_debug_quoted(out, url.scheme());
  out += url.cannot_be_a_base() ? ", cannot_be_a_base: true" : ", cannot_be_a_base: false";
  out += ", username: ";
  append_debug_quoted(out, url.username());
  // Only whether a password exists is shown; its text never enters the form.
  out += url.password() ? ", password: Some(<redacted>)" : ", password: None";
  out += ", host: ";
  if (const auto& host = url.host()) {
    switch (host->kind) {
      case UrlHost::Kind::domain:
        out += "Some(Domain(";
        append_debug_quoted(out, host->domain);
        out += "))";
        break;
      case UrlHost::Kind::ipv4:
        out += "Some(Ipv4(" + url_detail::serialize_ipv4(host->ipv4) + "))";
        break;
      case UrlHost::Kind::ipv6:
        out += "Some(Ipv6(" + ipv6_text(host->ipv6) + "))";
        break;
    }
  } else {
    out += "None";
  }
  out += ", port: ";
  out += url.port() ? "Some(" + std::to_string(*url.port()) + ")" : "None";
  out += ", path: ";
  append_debug_quoted(out, url.path());
  out += ", query: ";
  optional_text(url.query());
  out += ", fragment: ";
  optional_text(url.fragment());
  out += " }";
}

std::string debug_form(const Url& url) {
  std::string out;
  append_debug(out, url);
  return out;
}

}  // namespace quillfen::support
