#pragma once
/// The client's command line.

#include <variant>

#include "client_modules/mod/client_args.hpp"
#include "support/command_line.hpp"

namespace quillfen::client {

/// Parses the command line; a usage error or help has been written when an ArgsExit returns.
std::variant<client_modules::mod::ClientArgs, support::ArgsExit> parse_client_args(
    int argc, const char* const* argv);

}  // namespace quillfen::client
