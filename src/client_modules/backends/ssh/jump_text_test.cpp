#include "client_modules/backends/ssh/jump_text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillfen::client_modules::test {
namespace {

using namespace backends::ssh;

struct JumpCase {
  const char* name;
  std::string text;
  std::optional<JumpTarget> target;  // none: "No ssh host set"
};
void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class JumpTexts : public testing::TestWithParam<JumpCase> {};

TEST_P(JumpTexts, CutIntoUserHostAndPort) {
  const auto& c = GetParam();
  const auto cut = cut_jump_text(c.text);
  if (!c.target) {
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().chain(), std::vector<std::string>{"No ssh host set"});
    return;
  }
  ASSERT_TRUE(cut) << cut.error().joined();
  EXPECT_EQ(cut->user, c.target->user);
  EXPECT_EQ(cut->host, c.target->host);
  EXPECT_EQ(cut->port, c.target->port);
}

const JumpCase jump_cases[] = {
    {"user_and_host", "op@gw", JumpTarget{"op", "gw", 22}},
    {"port", "op@gw:2222", JumpTarget{"op", "gw", 2222}},
    {"port_with_plus", "op@gw:+2222", JumpTarget{"op", "gw", 2222}},
    {"colon_and_nothing", "op@gw:", JumpTarget{"op", "gw", 22}},
    {"port_that_is_a_word", "op@gw:ssh", JumpTarget{"op", "gw", 22}},
    {"port_above_65535", "op@gw:70000", JumpTarget{"op", "gw", 22}},
    {"port_65535", "op@gw:65535", JumpTarget{"op", "gw", 65535}},
    {"port_65536", "op@gw:65536", JumpTarget{"op", "gw", 22}},
    {"port_zero", "op@gw:0", JumpTarget{"op", "gw", 0}},
    {"port_with_leading_zeros", "op@gw:0002222", JumpTarget{"op", "gw", 2222}},
    {"port_of_many_digits", "op@gw:99999999999999999999", JumpTarget{"op", "gw", 22}},
    {"plus_alone", "op@gw:+", JumpTarget{"op", "gw", 22}},
    {"two_plus_signs", "op@gw:++22", JumpTarget{"op", "gw", 22}},
    {"minus_sign", "op@gw:-22", JumpTarget{"op", "gw", 22}},
    {"blank_before_port", "op@gw: 2222", JumpTarget{"op", "gw", 22}},
    {"second_colon_ignored", "op@gw:2222:9", JumpTarget{"op", "gw", 2222}},
    {"second_at_sign_ignored", "op@gw@other:5", JumpTarget{"op", "gw", 22}},
    {"port_before_second_at_sign", "op@gw:2200@other:5", JumpTarget{"op", "gw", 2200}},
    {"colon_in_user", "o:p@gw:2222", JumpTarget{"o:p", "gw", 2222}},
    {"empty_user", "@gw", JumpTarget{"", "gw", 22}},
    {"empty_host", "op@", JumpTarget{"op", "", 22}},
    {"colon_right_after_at_sign", "op@:2222", JumpTarget{"op", "", 2222}},
    {"ipv6_address_ends_at_first_colon", "op@::1", JumpTarget{"op", "", 22}},
    {"bracketed_ipv6_address", "op@[::1]:22", JumpTarget{"op", "[", 22}},
    {"host_only", "gw", std::nullopt},
    {"host_and_port_only", "gw:22", std::nullopt},
    {"empty", "", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Ssh, JumpTexts, testing::ValuesIn(jump_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfen::client_modules::test
