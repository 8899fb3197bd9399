#pragma once
/// The client's command line.

#include <variant>

#include "client_modules/mod/client_args.hpp"

namespace quillfen::client {

/// The parser ended the run: help (status 0) or a usage error (status 2), already written.
struct ParseExit {
  int status;
};

/// Parses the command line; a usage error or help has been written when a ParseExit returns.
std::variant<client_modules::mod::ClientArgs, ParseExit> parse_client_args(int argc,
                                                                           const char* const* argv);

}  // namespace quillfen::client
