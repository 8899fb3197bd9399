#pragma once
/// The client's parsed command line, as the entry hands it to the dispatch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::client_modules::mod {

struct ClientArgs {
  /// The socket URL as given; parsed by the dispatch.
  std::string socket;
  /// The command words in order; empty when none were given.
  std::vector<std::string> command;
  std::uint8_t log_level = 2;
  std::optional<std::string> user;
  std::optional<std::string> ssh_jump;
};

}  // namespace quillfen::client_modules::mod
