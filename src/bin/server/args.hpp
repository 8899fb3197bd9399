#pragma once
/// The server's command line.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillfen::server {

struct ServerArgs {
  std::string socket;
  std::uint8_t log_level = 2;
  std::optional<std::uint32_t> permission;
};

/// The parser has printed help (status 0) or a usage error (status 2): end with `status`.
struct ArgsExit {
  int status;
};

/// Parses `args` (without the program path). `program` names the program in usage and help;
/// help goes to `out`, usage errors to `err`.
std::variant<ServerArgs, ArgsExit> parse_server_args(const std::vector<std::string>& args,
                                                     const std::string& program, std::ostream& out,
                                                     std::ostream& err);

/// A decimal number from 0 to `max`, optionally after a '+': no other sign, blank or base.
std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max);

}  // namespace quillfen::server
