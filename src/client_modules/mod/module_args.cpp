/*
 * Converts the client's arguments to a JSON value and reads each module's argument record back
 * from one. Failures read "missing field `name`" or "invalid type: <found>, expected <wanted>".
 * Also joins command words into one line.
 */
#include "client_modules/mod/module_args.hpp"

#include <fmt/format.h>

#include "support/debug_form.hpp"

namespace quillfen::client_modules::mod {
namespace {

using support::fail;
using support::Result;

// How an unexpected JSON value is named in an "invalid type" message.
std::string describe(const ArgsValue& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      return "string " + support::debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      return "discarded value";
  }
  // Reached only for a type value outside the listed enumerators.
  return "value";
}

Unexpected<support::Report> invalid_type(const ArgsValue& value, std::string_view expected) {
  // For example, an integer 5 where text is wanted gives "invalid type: integer `5`, expected a
  // string".
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Result<std::string> read_text(const ArgsValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::vector<std::string>> read_text_list(const ArgsValue& object, const char* name) {
  const auto member = object.find(name);
  // The member's name goes into the message, as in the "missing field `command`" that the vpp
  // frontend reports.
  if (member == object.end()) return fail(fmt::format("missing field `{}`", name));
  if (!member->is_array()) return invalid_type(*member, "a sequence");
  std::vector<std::string> words;
  words.reserve(member->size());
  for (const auto& item : *member) {
    // The first item that is not a string fails the whole list with its own type error; no partial
    // list is returned.
    QUILLFEN_TRY(auto word, read_text(item));
    words.push_back(std::move(word));
  }
  return words;
}

// An absent member and null both read as none.
Result<std::optional<std::string>> read_optional_text(const ArgsValue& object, const char* name) {
  const auto member = object.find(name);
  // null counts as absent because args_to_json writes null for an unset user or ssh_jump; a member
  // of any other non-string type still fails in read_text.
  if (member == object.end() || member->is_null()) return std::optional<std::string>();
  QUILLFEN_TRY(auto text, read_text(*member));
  return std::optional<std::string>(std::move(text));
}

Result<void> expect_object(const ArgsValue& value, std::string_view record) {
  // The record's name appears in the message as "struct VppArgs" and the like.
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", record));
  return {};
}

}  // namespace

Result<ArgsValue> args_to_json(const ClientArgs& args) {
  // Any nlohmann exception raised while the value is built becomes an error that carries its
  // message, instead of escaping.
  try {
    ArgsValue value = ArgsValue::object();
    value["socket"] = args.socket;
    // The command vector becomes a JSON array of strings, which read_text_list reads back.
    value["command"] = args.command;
    value["log_level"] = args.log_level;
    value["user"] = args.user ? ArgsValue(*args.user) : ArgsValue(nullptr);
    value["ssh_jump"] = args.ssh_jump ? ArgsValue(*args.ssh_jump) : ArgsValue(nullptr);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<CmdArgs> read_cmd_args(const ArgsValue& value) {
  QUILLFEN_TRY_VOID(expect_object(value, "CmdArgs"));
  QUILLFEN_TRY(auto command, read_text_list(value, "command"));
  QUILLFEN_TRY(auto user, read_optional_text(value, "user"));
  return CmdArgs{std::move(command), std::move(user)};
}

Result<VppArgs> read_vpp_args(const ArgsValue& value) {
  QUILLFEN_TRY_VOID(expect_object(value, "VppArgs"));
  // Only command is read; socket, log_level and any other members are ignored.
  QUILLFEN_TRY(auto command, read_text_list(value, "command"));
  return VppArgs{std::move(command)};
}

Result<SshArgs> read_ssh_args(const ArgsValue& value) {
  QUILLFEN_TRY_VOID(expect_object(value, "SshArgs"));
  QUILLFEN_TRY(auto ssh_jump, read_optional_text(value, "ssh_jump"));
  return SshArgs{std::move(ssh_jump)};
}

std::string join_command_line(const std::vector<std::string>& words) {
  std::string line;
  // Words are joined with one blank between each pair and none at either end: {"show", "int"}
  // gives "show int", and no words give an empty line.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  return line;
}

}  // namespace quillfen::client_modules::mod
