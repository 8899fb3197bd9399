#include "support/command_line.hpp"

#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>

namespace quillfen::support {

ArgsExit usage_error(std::ostream& err, const CLI::App& app, std::string_view message) {
  // The help starts with the usage line.
  const std::string help = app.help();
  const std::string_view usage = std::string_view(help).substr(0, help.find('\n') + 1);
  err << "error: " << message << "\n\n" << usage << "\nFor more information, try '--help'.\n";
  err.flush();
  return ArgsExit{2};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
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
