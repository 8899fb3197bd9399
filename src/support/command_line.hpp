#pragma once
/// What the socket programs' command lines share: the status that ends a run, the usage error,
/// and option values in plain decimal.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "support/decimal.hpp"

// Declared only: CLI11's header brings <cmath>, whose global `log` would clash with the
// programs' `log` namespace aliases.
namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace quillfen::support {

/// The command line ends the run with `status`: help was written (0) or a usage error (2).
struct ArgsExit {
  int status;
};

/// Writes "error: MESSAGE", the usage line of `app` and the pointer to --help to `err`; the
/// status of a usage error.
ArgsExit usage_error(std::ostream& err, const CLI::App& app, std::string_view message);

/// Takes a value that parse_decimal reads within `max`; any other value is refused with
/// "invalid value 'VALUE': " followed by `expected`. (CLI11's own integers take a base prefix
/// and leading blanks.)
CLI::Validator decimal_validator(std::uint64_t max, std::string expected);

}  // namespace quillfen::support
