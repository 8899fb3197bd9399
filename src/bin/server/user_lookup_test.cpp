#include "bin/server/user_lookup.hpp"

#include <gtest/gtest.h>

namespace quillfen::server {
namespace {

struct SplitCase {
  std::string name;
  std::string text;
  std::string username;
  std::string groupname;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitUserText : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUserText, TakesFirstAndLastColon) {
  const auto& c = GetParam();
  const auto split = split_user_text(c.text);
  EXPECT_EQ(split.username, c.username);
  EXPECT_EQ(split.groupname, c.groupname);
}

const SplitCase split_cases[] = {
    {"user_only", "alice", "alice", "alice"},
    {"user_and_group", "alice:staff", "alice", "staff"},
    {"middle_ignored", "alice:x:y:staff", "alice", "staff"},
    {"empty_group", "alice:", "alice", ""},
    {"empty_user", ":staff", "", "staff"},
    {"empty", "", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitUserText, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return info.param.name; });

TEST(Lookup, FindsRealEntriesAndRefusesOthers) {
  EXPECT_EQ(lookup_uid("root"), std::optional<uid_t>(0));
  EXPECT_EQ(lookup_gid("root"), std::optional<gid_t>(0));
  EXPECT_EQ(lookup_uid("nobody"), std::optional<uid_t>(65534));
  EXPECT_EQ(lookup_gid("nogroup"), std::optional<gid_t>(65534));
  EXPECT_EQ(lookup_uid(""), std::nullopt);
  EXPECT_EQ(lookup_gid("no-such-group-here"), std::nullopt);
  EXPECT_EQ(lookup_uid(std::string("root\0x", 6)), std::nullopt);
}

}  // namespace
}  // namespace quillfen::server
