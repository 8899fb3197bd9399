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

// CLI11 reads "-1" as a positional value; here every word that begins with a hyphen before
// "--" is an option, so such a word is refused unless it is an option's value.
std::string hyphen_word_before_separator(int argc, const char* const* argv) {
  bool value_expected = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (value_expected) {
      value_expected = false;
      continue;
    }
    if (word == "--") break;
    if (word == "-l" || word == "--log-level" || word == "-u" || word == "--user" || word == "-J" ||
        word == "--ssh-jump") {
      value_expected = true;
      continue;
    }
    if (word.size() >= 2 && word[0] == '-' && word[1] >= '0' && word[1] <= '9') {
      return std::string(word);
    }
  }
  return {};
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
  unsigned log_level = 2;

  CLI::App app("", program_name(argc > 0 ? argv[0] : nullptr));
  app.add_option("SOCKET", args.socket, "Set the unix socket path")->required()->type_name("");
  app.add_option("COMMAND", args.command, "Command to run")->type_name("");
  app.add_option("-l,--log-level", log_level, "Set the log level")
      ->type_name("LOG_LEVEL")
      ->default_val(2)
      ->check(CLI::Range(0u, 255u).description(""));
  app.add_option("-u,--user", args.user, "User to run the command as")->type_name("USER");
  app.add_option("-J,--ssh-jump", args.ssh_jump, "Jump")->type_name("SSH_JUMP");

  for (int i = 1; i < argc; ++i) {
    if (!valid_utf8(argv[i])) {
      return ParseExit{usage_error(app, "invalid UTF-8 was detected in one or more arguments")};
    }
  }
  if (const auto word = hyphen_word_before_separator(argc, argv); !word.empty()) {
    return ParseExit{usage_error(app, "unexpected argument '" + word +
                                          "' found; to pass it as a value, use '-- " + word + "'")};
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
  args.log_level = static_cast<std::uint8_t>(log_level);
  return args;
}

}  // namespace quillfen::client
