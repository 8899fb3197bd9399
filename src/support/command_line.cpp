/*
 * Builds a usage error from the app's own help text, and a CLI11 validator accepting only what
 * parse_decimal reads within a maximum.
 */
#include "support/command_line.hpp"

#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>

namespace quillfen::support {

ArgsExit usage_error(std::ostream& err, const CLI::App& app, std::string_view message) {
  // The help starts with the usage line.
  const std::string help = app.help();
  // Without a newline, find gives npos and npos + 1 wraps to zero, leaving the usage empty.
  const std::string_view usage = std::string_view(help).substr(0, help.find('\n') + 1);
  err << "error: " << message << "\n\n" << usage << "\nFor more information, try '--help'.\n";
  err.flush();
  return ArgsExit{2};
}

CLI::Validator decimal_validator(std::uint64_t max, std::string expected) {
  return CLI::Validator(
      [max, expected = std::move(expected)](std::string& value) -> std::string {
        if (parse_decimal(value, max)) return {};
        return "invalid value '" + value + "': " + expected;
      },
      "", "");
}

}  // namespace quillfen::support
