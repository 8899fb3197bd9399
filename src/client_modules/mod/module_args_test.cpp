/*
 * Tests the argument value built from ClientArgs and the three record readers. One test compares
 * the whole serialized object with a fixed text. A table of JSON texts runs each text through all
 * three readers and compares each outcome with "ok" or the reader's exact error text. A last test
 * checks that command words, user and jump come through unchanged.
 */
#include "client_modules/mod/module_args.hpp"

#include <gtest/gtest.h>

namespace quillfen::client_modules::test {
namespace {

using namespace mod;

TEST(ArgsValue, HoldsExactlyTheFiveMembers) {
  ClientArgs args;
  args.socket = "unix:///tmp/s";
  args.log_level = 7;
  args.user = "nobody";
  auto value = args_to_json(args);
  ASSERT_TRUE(value);
  // nlohmann::json keeps object members sorted by key, so dump() lists them alphabetically; the
  // expected text also shows the unset command as an empty list and the unset jump as null.
  EXPECT_EQ(
      value->dump(),
      R"({"command":[],"log_level":7,"socket":"unix:///tmp/s","ssh_jump":null,"user":"nobody"})");
}

// One JSON text and the expected outcome of each of the three readers for it.
struct RecordCase {
  const char* name;
  const char* json;
  const char* cmd;  // the CmdArgs outcome: "ok" or the error text
  const char* vpp;
  const char* ssh;
};

// Lets gtest name a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Folds a Result into one string, so a single comparison covers both success and the exact failure
// text.
std::string outcome(const auto& result) { return result ? "ok" : result.error().message(); }

class Records : public testing::TestWithParam<RecordCase> {};

TEST_P(Records, DecodeOrFailWithTheReadersText) {
  const auto& c = GetParam();
  // ArgsValue::parse throws on text that is not JSON; every text in the table is valid JSON, so
  // only the readers can fail.
  const auto value = ArgsValue::parse(c.json);
  EXPECT_EQ(outcome(read_cmd_args(value)), c.cmd);
  EXPECT_EQ(outcome(read_vpp_args(value)), c.vpp);
  EXPECT_EQ(outcome(read_ssh_args(value)), c.ssh);
}

// The user member matters only to the command reader and ssh_jump only to the SSH reader, so a
// wrong type there fails just that column; "Command" differs from "command" only in case and is
// ignored like any unknown member.
const RecordCase record_cases[] = {
    {"full", R"({"socket":"s","command":["a"],"log_level":2,"user":null,"ssh_jump":null})", "ok",
     "ok", "ok"},
    {"extra_members", R"({"command":[],"zzz":1,"Command":5})", "ok", "ok", "ok"},
    {"no_command", R"({"user":"x","ssh_jump":"u@h"})", "missing field `command`",
     "missing field `command`", "ok"},
    {"command_not_a_list", R"({"command":5})", "invalid type: integer `5`, expected a sequence",
     "invalid type: integer `5`, expected a sequence", "ok"},
    {"word_not_text", R"({"command":["a",true]})",
     "invalid type: boolean `true`, expected a string",
     "invalid type: boolean `true`, expected a string", "ok"},
    {"user_wrong_type", R"({"command":[],"user":["x"]})",
     "invalid type: sequence, expected a string", "ok", "ok"},
    {"jump_wrong_type", R"({"command":[],"ssh_jump":1.5})", "ok", "ok",
     "invalid type: floating point `1.5`, expected a string"},
    {"not_an_object", R"("text")", R"(invalid type: string "text", expected struct CmdArgs)",
     R"(invalid type: string "text", expected struct VppArgs)",
     R"(invalid type: string "text", expected struct SshArgs)"},
};

// The case name becomes the test's name suffix, so each name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Args, Records, testing::ValuesIn(record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Records, KeepWordsAndUser) {
  const auto cmd =
      read_cmd_args(ArgsValue::parse(R"({"command":["echo","a b"],"user":"op:wheel"})"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->command, (std::vector<std::string>{"echo", "a b"}));
  EXPECT_EQ(cmd->user, "op:wheel");
  // An empty jump text is kept as an empty string, not read as an absent option.
  const auto ssh = read_ssh_args(ArgsValue::parse(R"({"ssh_jump":""})"));
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->ssh_jump, "");
}

}  // namespace
}  // namespace quillfen::client_modules::test
