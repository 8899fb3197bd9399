/*
 * Table-driven tests of parse_server_args. Each ArgsCase gives the arguments and either an
 * expected exit status or the expected parsed fields. The ArgsHelp tests check what the help text
 * contains and how the SOCKET line is laid out.
 */
#include "bin/server/args.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quillfen::server::test {
namespace {

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  int exit_status;  // -1: parsed
  std::string socket;
  // The socket, log_level and permission fields are compared only when exit_status is -1.
  unsigned log_level;
  std::optional<std::uint32_t> permission;
};

// Found by gtest through argument-dependent lookup, so a failing parameter is reported by its case
// name.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class ArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ArgsTest, Parses) {
  const auto& c = GetParam();
  std::ostringstream out, err;
  auto parsed = parse_server_args(c.args, "server", out, err);
  if (c.exit_status >= 0) {
    ASSERT_TRUE(std::holds_alternative<support::ArgsExit>(parsed)) << out.str();
    EXPECT_EQ(std::get<support::ArgsExit>(parsed).status, c.exit_status);
    // A usage error must write the usage line naming "server" to the error stream and leave
    // standard output empty.
    if (c.exit_status == 2) {
      EXPECT_NE(err.str().find("Usage: server"), std::string::npos) << err.str();
      EXPECT_EQ(out.str(), "");
    }
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ServerArgs>(parsed)) << err.str();
  const auto& a = std::get<ServerArgs>(parsed);
  EXPECT_EQ(a.socket, c.socket);
  EXPECT_EQ(a.log_level, c.log_level);
  EXPECT_EQ(a.permission, c.permission);
}

// "0666" must parse as decimal 666, not octal. "0x1b6", "-1" and 4294967296, one above the uint32
// limit, must all be rejected. Trailing "-l" with no value is also a usage error.
const ArgsCase cases[] = {
    {"defaults", {"unix:///tmp/s"}, -1, "unix:///tmp/s", 2, std::nullopt},
    {"options_after_socket", {"unix:///s", "-l", "9", "--permission=438"}, -1, "unix:///s", 9, 438},
    {"leading_zero_is_decimal", {"-p", "0666", "x"}, -1, "x", 2, 666},
    {"plus_sign", {"-l+3", "x"}, -1, "x", 3, std::nullopt},
    {"largest_values", {"-l", "255", "-p", "4294967295", "x"}, -1, "x", 255, 4294967295u},
    {"no_arguments", {}, 2, "", 0, std::nullopt},
    {"log_level_256", {"-l", "256", "x"}, 2, "", 0, std::nullopt},
    {"log_level_not_a_number", {"-l", "abc", "x"}, 2, "", 0, std::nullopt},
    {"negative_permission", {"-p", "-1", "x"}, 2, "", 0, std::nullopt},
    {"permission_too_large", {"-p", "4294967296", "x"}, 2, "", 0, std::nullopt},
    {"hex_permission", {"-p", "0x1b6", "x"}, 2, "", 0, std::nullopt},
    {"second_positional", {"x", "y"}, 2, "", 0, std::nullopt},
    {"unknown_option", {"--verbose", "x"}, 2, "", 0, std::nullopt},
    {"option_without_value", {"x", "-l"}, 2, "", 0, std::nullopt},
    {"invalid_utf8", {"unix:///tmp/\xff"}, 2, "", 0, std::nullopt},
    {"help", {"--help"}, 0, "", 0, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArgsTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

TEST(ArgsHelp, ShowsValueNamesTextsAndDefault) {
  std::ostringstream out, err;
  auto parsed = parse_server_args({"-h"}, "server", out, err);
  ASSERT_TRUE(std::holds_alternative<support::ArgsExit>(parsed));
  const std::string help = out.str();
  // The needles include "2", the log level's default shown in the help.
  for (const char* needle : {"SOCKET", "Set the unix socket path", "LOG_LEVEL",
                             "Set the log level ERROR=0, WARN=1, INFO=2, DEBUG=3, TRACE=4",
                             "PERMISSION", "Set the permission of the unix socket", "2"}) {
    EXPECT_NE(help.find(needle), std::string::npos) << needle << " in\n" << help;
  }
}

TEST(ArgsHelp, NamesThePositionalOnce) {
  std::ostringstream out, err;
  auto parsed = parse_server_args({"--help"}, "server", out, err);
  ASSERT_TRUE(std::holds_alternative<support::ArgsExit>(parsed));
  const std::string help = out.str();
  // Finds the help line that begins with two spaces and SOCKET, then cuts it at the next newline.
  const auto line_at = help.find("\n  SOCKET");
  ASSERT_NE(line_at, std::string::npos) << help;
  const std::string line = help.substr(line_at + 1, help.find('\n', line_at + 1) - line_at - 1);
  // rfind with position 0 tests for a prefix. The line must start with "  SOCKET REQUIRED ", so
  // the positional's name appears once with no value name after it.
  EXPECT_EQ(line.rfind("  SOCKET REQUIRED ", 0), 0u) << line;
}

}  // namespace
}  // namespace quillfen::server::test
