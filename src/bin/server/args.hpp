#pragma once
/// The server's command line.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/command_line.hpp"

namespace quillfen::server {

struct ServerArgs {
  std::string socket;
  std::uint8_t log_level = 2;
  std::optional<std::uint32_t> permission;
};

/// Parses `args` (without the program path). `program` names the program in usage and help;
/// help goes to `out`, usage errors to `err`.
std::variant<ServerArgs, support::ArgsExit> parse_server_args(const std::vector<std::string>& args,
                                                              const std::string& program,
                                                              std::ostream& out, std::ostream& err);

}  // namespace quillfen::server
