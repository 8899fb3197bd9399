#include "bin/server/args.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace quillfen::server {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

CLI::Validator decimal_validator(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        if (parse_decimal(value, max)) return {};
        return "invalid value '" + value + "': expected a decimal number from 0 to " +
               std::to_string(max);
      },
      "", "");
}

void print_usage_error(std::ostream& err, const std::string& program, const std::string& message) {
  err << "error: " << message << "\n\nUsage: " << program << " [OPTIONS] SOCKET\n\n"
      << "For more information, try '--help'.\n";
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max) {
  std::size_t i = text.starts_with('+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::variant<ServerArgs, ArgsExit> parse_server_args(const std::vector<std::string>& args,
                                                     const std::string& program, std::ostream& out,
                                                     std::ostream& err) {
  CLI::App app{"", program};
  std::string socket;
  std::string log_level = "2";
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

  for (const auto& arg : args) {
    if (!valid_utf8(arg)) {
      print_usage_error(err, program, "invalid UTF-8 was detected in one or more arguments");
      return ArgsExit{2};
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
    print_usage_error(err, program, e.what());
    return ArgsExit{2};
  }

  ServerArgs parsed;
  parsed.socket = socket;
  parsed.log_level = static_cast<std::uint8_t>(*parse_decimal(log_level, 255));
  if (permission)
    parsed.permission = static_cast<std::uint32_t>(*parse_decimal(*permission, 4294967295u));
  return parsed;
}

}  // namespace quillfen::server
