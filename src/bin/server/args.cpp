/*
 * Parses the server's arguments with CLI11 after checking every argument for valid UTF-8. Help and
 * usage errors come back as an ArgsExit that has already been written. Otherwise the validated
 * strings are converted into a ServerArgs.
 */
#include "bin/server/args.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

#include "support/command_line.hpp"
#include "support/utf8.hpp"

namespace quillfen::server {

using support::ArgsExit;
using support::parse_decimal;

namespace {

// The message names the limit, for example "expected a decimal number from 0 to 255".
CLI::Validator decimal_validator(std::uint64_t max) {
  return support::decimal_validator(max,
                                    "expected a decimal number from 0 to " + std::to_string(max));
}

}  // namespace

std::variant<ServerArgs, ArgsExit> parse_server_args(const std::vector<std::string>& args,
                                                     const std::string& program, std::ostream& out,
                                                     std::ostream& err) {
  CLI::App app{"", program};
  std::string socket;
  std::string log_level = "2";
  // Optional, so an absent -p leaves ServerArgs::permission empty instead of zero.
  std::optional<std::string> permission;
  // The positional is shown by its name alone, not its name followed by a value name.
  app.add_option("SOCKET", socket, "Set the unix socket path")->required()->type_name("");
  app.add_option("-l,--log-level", log_level,
                 "Set the log level ERROR=0, WARN=1, INFO=2, DEBUG=3, TRACE=4")
      ->type_name("LOG_LEVEL")
      ->default_str("2")
      ->check(decimal_validator(255));
  app.add_option("-p,--permission", permission, "Set the permission of the unix socket")
      ->type_name("PERMISSION")
      ->check(decimal_validator(4294967295u));

  // This runs before CLI11 parses, so an invalid word fails here even when it would also be an
  // unknown option.
  for (const auto& arg : args) {
    if (!support::utf8_valid(arg)) {
      return support::usage_error(err, app, "invalid UTF-8 was detected in one or more arguments");
    }
  }
  try {
    // CLI11 wants the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return ArgsExit{0};
  } catch (const CLI::ParseError& e) {
    return support::usage_error(err, app, e.what());
  }

  ServerArgs parsed;
  parsed.socket = socket;
  // The dereference relies on the validator, which uses the same limit, having accepted this text
  // during parse.
  parsed.log_level = static_cast<std::uint8_t>(*parse_decimal(log_level, 255));
  if (permission)
    parsed.permission = static_cast<std::uint32_t>(*parse_decimal(*permission, 4294967295u));
  return parsed;
}

}  // namespace quillfen::server
