/*
 * Checks how a command's user text is split at its colons, and how user and group names resolve to
 * ids. Each table feeds a parameterised test, and its case name labels both the generated test and
 * any failure. The look-up cases query the host's real databases, so they expect its root, nobody
 * and nogroup entries.
 */
#include "bin/server/user_lookup.hpp"

#include <gtest/gtest.h>

namespace quillfen::server::test {
namespace {

struct SplitCase {
  std::string name;
  std::string text;
  std::string username;
  std::string groupname;
};

// Makes a failing case print just its name rather than all its fields.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitUserText : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUserText, TakesFirstAndLastColon) {
  const auto& c = GetParam();
  const auto split = split_user_text(c.text);
  EXPECT_EQ(split.username, c.username);
  EXPECT_EQ(split.groupname, c.groupname);
}

// Only the first and last colon count: "alice:x:y:staff" gives user "alice" and group "staff".
// With no colon, the whole text is both names.
const SplitCase split_cases[] = {
    {"user_only", "alice", "alice", "alice"},
    {"user_and_group", "alice:staff", "alice", "staff"},
    {"middle_ignored", "alice:x:y:staff", "alice", "staff"},
    {"empty_group", "alice:", "alice", ""},
    {"empty_user", ":staff", "", "staff"},
    {"empty", "", "", ""},
};

// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SplitUserText, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return info.param.name; });

/// The answer of a look-up in one line, so that a wrong state prints what it was.
template <class Id>
std::string answer(const Lookup<Id>& lookup) {
  // Turning the variant into text lets one EXPECT_EQ compare any outcome and show the actual one
  // on mismatch.
  if (const auto* id = std::get_if<Id>(&lookup)) return "found " + std::to_string(*id);
  if (std::holds_alternative<NotFound>(lookup)) return "not found";
  const auto& failed = std::get<LookupFailed>(lookup);
  return "failed " + std::to_string(failed.errnum) + ": " + failed.context;
}

enum class Database { users, groups };

struct LookupCase {
  std::string name;
  Database database;
  std::string text;
  std::string answer;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookups : public ::testing::TestWithParam<LookupCase> {};

// nul_in_name passes an explicit length of 6, so the NUL and "x" reach the look-up, which answers
// NotFound instead of finding root.
TEST_P(Lookups, FindRealEntriesAndNoOthers) {
  const auto& c = GetParam();
  switch (c.database) {
    case Database::users:
      EXPECT_EQ(answer(lookup_uid(c.text)), c.answer);
      break;
    case Database::groups:
      EXPECT_EQ(answer(lookup_gid(c.text)), c.answer);
      break;
  }
}

// A look-up that fails is tested end to end, with the fault library preloaded into the server.
const LookupCase lookup_cases[] = {
    {"root_user", Database::users, "root", "found 0"},
    {"root_group", Database::groups, "root", "found 0"},
    {"nobody", Database::users, "nobody", "found 65534"},
    {"nogroup", Database::groups, "nogroup", "found 65534"},
    {"empty_user", Database::users, "", "not found"},
    {"missing_user", Database::users, "no-such-user-here", "not found"},
    {"missing_group", Database::groups, "no-such-group-here", "not found"},
    {"nul_in_name", Database::users, std::string("root\0x", 6), "not found"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Lookups, ::testing::ValuesIn(lookup_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::server::test
