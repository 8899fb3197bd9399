#pragma once
/// The jump text of `-J`: a user name, an at sign, a host and optionally a colon and a port.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/report.hpp"

namespace quillfen::client_modules::backends::ssh {

/// Whom to log in as, and where.
struct JumpTarget {
  std::string user;
  std::string host;
  std::uint16_t port = 22;
  bool operator==(const JumpTarget&) const = default;
};

/// The port number of a jump text: one or more decimal digits after at most one plus sign,
/// 0 to 65535; anything else, the empty text included, gives 22.
std::uint16_t jump_port(std::string_view text);

/// Cuts the text: the user before the first at sign, the host up to the next at sign (or the
/// end) and there before its first colon, the port between that colon and the next one. Text
/// after a second at sign or a second colon is ignored. Without an at sign: "No ssh host set".
support::Result<JumpTarget> cut_jump_text(std::string_view text);

}  // namespace quillfen::client_modules::backends::ssh
