// The identity and descriptors a command gets, as real users and groups.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "harness.hpp"

namespace quillfen::server::test {
namespace {

// The whole standard error of every refused case, compared exactly, so it must match the server's
// text byte for byte.
constexpr const char* refusal =
    "Failed to set user and group\nether user or group does not exist\n";

struct UserCase {
  std::string name;
  std::optional<std::string> user;
  std::string probe;  // expected probe line; empty when refused
  // A fragment the server log must contain for this case, waited for after the exchange.
  std::string log_line;
};

// Makes gtest show a case by its name rather than by its raw bytes.
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class RunAs : public ::testing::TestWithParam<UserCase> {};

TEST_P(RunAs, SwitchesOrRefuses) {
  const auto& c = GetParam();
  // Changing identity needs root, so the whole suite is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  UnixServer server;
  // An idle connection first, so that the server holds descriptors the child must not get.
  auto idle = Client::unix_socket(server.socket_path);
  idle.send(protocol::Command{"cat", std::nullopt});
  // With thread 0 busy with the idle connection, the probe's session is thread_id=1, which the log
  // lines in user_cases expect.
  ASSERT_TRUE(server.process.wait_for_log("INFO Received command thread_id=0"));

  auto client = Client::unix_socket(server.socket_path);
  // The command may run as nobody, who need not reach the build tree.
  const auto t = client.run(copy_executable(probe_binary(), server.dir.file("probe")), c.user);
  ASSERT_EQ(t.end, Transcript::End::exit) << t.error;
  // A refusal is exactly two messages, the stderr text and then Exit with -1; the probe never
  // runs.
  if (c.probe.empty()) {
    EXPECT_EQ(t.stderr_text(), refusal);
    EXPECT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.exit_code(), -1);
  } else {
    std::string expected = c.probe;
    if (!c.user) {
      // Without a user the command keeps the server's groups, which are the test's own.
      std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
      groups.resize(
          static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
      for (std::size_t i = 0; i < groups.size(); ++i) {
        // Joined with commas after "groups=", as the probe prints them.
        expected += (i ? "," : "") + std::to_string(groups[i]);
      }
    }
    EXPECT_EQ(t.stdout_text(), expected + "\n") << t.stderr_text();
    EXPECT_EQ(t.exit_code(), 0);
  }
  EXPECT_TRUE(server.process.wait_for_log(c.log_line)) << server.process.log();
}

// Every expected probe line has only descriptors 0, 1 and 2, so nothing the server holds, such as
// the idle connection, reaches the child. When a user is given, the expected group list is empty.
const UserCase user_cases[] = {
    {"no_user", std::nullopt, "fds=0,1,2 uid=0 gid=0 groups=", "INFO Received command thread_id=1"},
    {"user_and_group", "nobody:nogroup", "fds=0,1,2 uid=65534 gid=65534 groups=",
     "INFO Setting user and group thread_id=1 uid=65534 gid=65534 username=\"nobody\" "
     "groupname=\"nogroup\""},
    {"middle_ignored", "nobody:x:nogroup",
     "fds=0,1,2 uid=65534 gid=65534 groups=", "groupname=\"nogroup\""},
    {"group_other_than_primary", "root:nogroup",
     "fds=0,1,2 uid=0 gid=65534 groups=", "username=\"root\" groupname=\"nogroup\""},
    // Debian has a user nobody but no group of that name.
    {"user_only_without_such_group", "nobody", "",
     "ERROR Failed to set user and group thread_id=1 command="},
    {"missing_user", "no-such-user-here:nogroup", "",
     "TRACE Running getgrnam_r for group \"nogroup\""},
    {"empty_group", "nobody:", "", "TRACE Loading user with uid 65534"},
    {"empty_user", ":nogroup", "", "TRACE Loading group with gid 65534"},
    {"empty_text", "", "", "TRACE Running getpwnam_r for user \"\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunAs, ::testing::ValuesIn(user_cases),
                         [](const auto& info) { return info.param.name; });

// The server itself runs unprivileged, so asking for root:root cannot succeed; the identity lookup
// is logged, then the refusal.
TEST(RunAsUnprivileged, SwitchIsRefusedAsPermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the server as nobody needs root";
  TempDir dir;
  // The directory belongs to the unprivileged account so it can create its socket there.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ServerOptions o;
  o.args = {"unix://" + (dir.file("s.sock"))};
  o.as_nobody = true;
  o.binary = copy_executable(server_binary(), dir.file("server"));
  ServerProcess server(o);
  ASSERT_TRUE(server.wait_for_log("Listening on: ")) << server.errors();
  ASSERT_TRUE(eventually([&] { return unix_listening(dir.file("s.sock")); })) << server.errors();
  auto client = Client::unix_socket(dir.file("s.sock"));
  const auto t = client.run("id", "root:root");
  EXPECT_EQ(t.stderr_text(), "Permission denied\n");
  EXPECT_EQ(t.exit_code(), -1);
  EXPECT_TRUE(server.wait_for_log("ERROR Permission denied thread_id=0 command=\"id\""))
      << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("INFO Setting user and group thread_id=0 uid=0 gid=0"), std::string::npos);
  // The identity is found and logged before the refusal, so the refusal comes from the change of
  // identity, not from the lookup.
  EXPECT_LT(log.find("Setting user and group"), log.find("Permission denied"));
}

}  // namespace
}  // namespace quillfen::server::test
