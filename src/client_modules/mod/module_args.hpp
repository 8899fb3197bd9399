#pragma once
/// The JSON argument value that every module receives, and the argument records the modules
/// read from it.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_modules/mod/client_args.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::mod {

/// The object {"socket", "command", "log_level", "user", "ssh_jump"}; null for an absent option.
using ArgsValue = nlohmann::json;

/// Builds the argument value; fails with the JSON library's message.
support::Result<ArgsValue> args_to_json(const ClientArgs& args);

/// Arguments of the command frontend.
struct CmdArgs {
  std::vector<std::string> command;
  std::optional<std::string> user;
};

/// Arguments of the VPP frontend.
struct VppArgs {
  std::vector<std::string> command;
};

/// Arguments of the SSH backends.
struct SshArgs {
  std::optional<std::string> ssh_jump;
};

/// The command words of CmdArgs or VppArgs joined with single blanks, unquoted: the command
/// line either frontend sends.
std::string join_command_line(const std::vector<std::string>& words);

/// Reading a record matches member names exactly and ignores members it does not know. A
/// missing list reads "missing field `command`"; a member of the wrong type reads
/// "invalid type: integer `5`, expected a sequence". Callers add "Failed to parse args".
support::Result<CmdArgs> read_cmd_args(const ArgsValue& value);
support::Result<VppArgs> read_vpp_args(const ArgsValue& value);
support::Result<SshArgs> read_ssh_args(const ArgsValue& value);

}  // namespace quillfen::client_modules::mod
