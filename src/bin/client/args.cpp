#include "bin/client/args.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace quillfen::client {
namespace {

std::string program_name(const char* argv0) {
  std::string_view path = argv0 != nullptr ? argv0 : "client";
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? "client" : path);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t min;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool is_value_option(std::string_view word) {
  return word == "-l" || word == "--log-level" || word == "-u" || word == "--user" ||
         word == "-J" || word == "--ssh-jump";
}

/// Whether the name in a hyphen word starts with a letter, as every option's does. CLI11 takes
/// some of the others ("-1", "-!", "---x", "- x") for positional values.
bool names_an_option(std::string_view word) {
  const std::string_view name = word.substr(word.starts_with("--") ? 2 : 1);
  if (name.empty()) return false;
  const char first = name.front();
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

// Before "--" every word that begins with a hyphen is an option, but CLI11 takes such a word
// as the value of the option before it ("-u -x", "-u --") and reads a word whose name does
// not start with a letter as a positional value. Returns the usage error for the first such
// word, or an empty text.
std::string hyphen_word_before_separator(int argc, const char* const* argv) {
  std::string_view value_of;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const bool hyphen_word = word.size() >= 2 && word[0] == '-';
    if (!value_of.empty()) {
      if (hyphen_word) {
        return "a value is required for '" + std::string(value_of) + "' but none was supplied";
      }
      value_of = {};
      continue;
    }
    if (word == "--") break;
    if (is_value_option(word)) {
      value_of = word;
      continue;
    }
    if (hyphen_word && !names_an_option(word)) {
      return "unexpected argument '" + std::string(word) +
             "' found; to pass it as a value, use '-- " + std::string(word) + "'";
    }
  }
  return {};
}

// CLI11 reads integers with strtoull's base 0 (so "010" is 8 and "0x10" is 16) and skips
// leading blanks; a log level is plain decimal digits, optionally after one plus sign.
std::string check_log_level(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned value = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) {
      valid = false;
      break;
    }
  }
  return valid ? std::string() : "invalid value '" + text + "': not a number from 0 to 255";
}

unsigned log_level_number(const std::string& text) {
  unsigned value = 0;
  for (const char c : text) {
    if (c != '+') value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

int usage_error(const CLI::App& app, const std::string& message) {
  // The help starts with the usage line.
  const std::string help = app.help();
  const std::string usage = help.substr(0, help.find('\n') + 1);
  std::fprintf(stderr, "error: %s\n\n%s\nFor more information, try '--help'.\n", message.c_str(),
               usage.c_str());
  return 2;
}

}  // namespace

std::variant<client_modules::mod::ClientArgs, ParseExit> parse_client_args(
    int argc, const char* const* argv) {
  client_modules::mod::ClientArgs args;
  std::string log_level = "2";

  CLI::App app("", program_name(argc > 0 ? argv[0] : nullptr));
  app.add_option("SOCKET", args.socket, "Set the unix socket path")->required()->type_name("");
  app.add_option("COMMAND", args.command, "Command to run")->type_name("");
  app.add_option("-l,--log-level", log_level, "Set the log level")
      ->type_name("LOG_LEVEL")
      ->default_val("2")
      ->check(CLI::Validator(check_log_level, ""));
  app.add_option("-u,--user", args.user, "User to run the command as")->type_name("USER");
  app.add_option("-J,--ssh-jump", args.ssh_jump, "Jump")->type_name("SSH_JUMP");

  for (int i = 1; i < argc; ++i) {
    if (!valid_utf8(argv[i])) {
      return ParseExit{usage_error(app, "invalid UTF-8 was detected in one or more arguments")};
    }
  }
  if (const auto message = hyphen_word_before_separator(argc, argv); !message.empty()) {
    return ParseExit{usage_error(app, message)};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    return ParseExit{0};
  } catch (const CLI::ParseError& e) {
    return ParseExit{usage_error(app, e.what())};
  }
  args.log_level = static_cast<std::uint8_t>(log_level_number(log_level));
  return args;
}

}  // namespace quillfen::client
