#include "bin/client/parse_args.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "support/command_line.hpp"
#include "support/program_name.hpp"
#include "support/utf8.hpp"

namespace quillfen::client {

using support::ArgsExit;

namespace {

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

}  // namespace

std::variant<client_modules::mod::ClientArgs, ArgsExit> parse_client_args(int argc,
                                                                          const char* const* argv) {
  client_modules::mod::ClientArgs args;
  std::string log_level = "2";

  CLI::App app("", support::program_name(argc > 0 ? argv[0] : nullptr, "client"));
  app.add_option("SOCKET", args.socket, "Set the unix socket path")->required()->type_name("");
  app.add_option("COMMAND", args.command, "Command to run")->type_name("");
  app.add_option("-l,--log-level", log_level, "Set the log level")
      ->type_name("LOG_LEVEL")
      ->default_val("2")
      ->check(support::decimal_validator(255, "not a number from 0 to 255"));
  app.add_option("-u,--user", args.user, "User to run the command as")->type_name("USER");
  app.add_option("-J,--ssh-jump", args.ssh_jump, "Jump")->type_name("SSH_JUMP");

  for (int i = 1; i < argc; ++i) {
    if (!support::utf8_valid(argv[i])) {
      return support::usage_error(std::cerr, app,
                                  "invalid UTF-8 was detected in one or more arguments");
    }
  }
  if (const auto message = hyphen_word_before_separator(argc, argv); !message.empty()) {
    return support::usage_error(std::cerr, app, message);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    return ArgsExit{0};
  } catch (const CLI::ParseError& e) {
    return support::usage_error(std::cerr, app, e.what());
  }
  args.log_level = static_cast<std::uint8_t>(*support::parse_decimal(log_level, 255));
  return args;
}

}  // namespace quillfen::client
