#include "client_modules/backends/ssh/jump_text.hpp"

#include "support/decimal.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace {

constexpr std::uint16_t default_port = 22;

// The text up to `separator`, or all of it.
std::string_view before(std::string_view text, char separator) {
  return text.substr(0, text.find(separator));
}

}  // namespace

std::uint16_t jump_port(std::string_view text) {
  return static_cast<std::uint16_t>(support::parse_decimal(text, 65535).value_or(default_port));
}

support::Result<JumpTarget> cut_jump_text(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return support::fail("No ssh host set");
  JumpTarget target;
  target.user = std::string(text.substr(0, at));
  const std::string_view host_part = before(text.substr(at + 1), '@');
  const auto colon = host_part.find(':');
  target.host = std::string(host_part.substr(0, colon));
  if (colon != std::string_view::npos) {
    target.port = jump_port(before(host_part.substr(colon + 1), ':'));
  }
  return target;
}

}  // namespace quillfen::client_modules::backends::ssh
