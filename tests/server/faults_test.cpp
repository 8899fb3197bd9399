// Sessions and start-up while the system misbehaves on demand (the preloaded fault library): a
// user look-up that waits on a directory service or fails, a descriptor the runtime may not
// watch.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "faults.hpp"
#include "harness.hpp"

namespace quillfen::server::test {
namespace {

using common::test::fault_environment;
using common::test::on_one_processor;

constexpr const char* slow_user = "quillfen-slow-directory";

TEST(SlowDirectory, HoldsUpNeitherOtherSessionsNorTheInterrupt) {
  TempDir dir;
  auto env = fault_environment({std::string("QUILLFEN_FAULT_SLOW_NAME=") + slow_user,
                                "QUILLFEN_FAULT_SLOW_UNTIL=" + dir.file("answer")});
  if (!env) GTEST_SKIP() << "the fault library is built on Linux only";
  ServerOptions o;
  o.args = {"-l", "4", "unix://" + dir.file("s.sock")};
  // One worker, so every session shares the one that the slow look-up runs for.
  o.wrapper = on_one_processor();
  o.env = *env;
  ServerProcess server(o);
  ASSERT_TRUE(eventually([&] { return unix_listening(dir.file("s.sock")); })) << server.errors();

  auto slow = Client::unix_socket(dir.file("s.sock"));
  slow.send(protocol::Command{"echo slow", slow_user});
  ASSERT_TRUE(server.wait_for_log(std::string("TRACE Running getpwnam_r for user \"") + slow_user))
      << server.log();

  auto quick = Client::unix_socket(dir.file("s.sock"));
  const auto t = quick.run("echo hi");
  EXPECT_EQ(t.stdout_text(), "hi\n");
  EXPECT_EQ(t.exit_code(), 0);
  if (::geteuid() == 0) {
    // Another user's look-ups do not queue behind the slow one either.
    auto other = Client::unix_socket(dir.file("s.sock"));
    const auto as_nobody = other.run("id -u", "nobody:nogroup");
    EXPECT_EQ(as_nobody.stdout_text(), "65534\n") << as_nobody.stderr_text();
  }
  // All of that while the slow look-up still waits: its group look-up comes after it.
  const std::string slow_group_lookup =
      std::string("Running getgrnam_r for group \"") + slow_user + "\"";
  EXPECT_EQ(server.log().find(slow_group_lookup), std::string::npos) << server.log();

  server.send_signal(SIGINT);
  const auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the interrupt waited for the look-up";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(server.log().find(slow_group_lookup), std::string::npos) << server.log();
}

struct FailedLookupCase {
  std::string name;
  std::string failing;  // the name whose look-ups fail
  std::string user;
};

void PrintTo(const FailedLookupCase& c, std::ostream* os) { *os << c.name; }

class FailedLookup : public ::testing::TestWithParam<FailedLookupCase> {};

// Names that exist, so only the injected failure can refuse them.
TEST_P(FailedLookup, CountsAsMissing) {
  const auto& c = GetParam();
  TempDir dir;
  auto env = fault_environment({"QUILLFEN_FAULT_FAIL_NAME=" + c.failing});
  if (!env) GTEST_SKIP() << "the fault library is built on Linux only";
  ServerOptions o;
  o.args = {"unix://" + dir.file("s.sock")};
  o.env = *env;
  ServerProcess server(o);
  ASSERT_TRUE(eventually([&] { return unix_listening(dir.file("s.sock")); })) << server.errors();

  auto client = Client::unix_socket(dir.file("s.sock"));
  const auto t = client.run("id", c.user);
  ASSERT_EQ(t.end, Transcript::End::exit) << t.error;
  EXPECT_EQ(t.stderr_text(), "Failed to set user and group\nether user or group does not exist\n");
  EXPECT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.exit_code(), -1);
  EXPECT_TRUE(server.wait_for_log("ERROR Failed to set user and group thread_id=0 command=\"id\""))
      << server.log();
  EXPECT_EQ(server.log().find("Setting user and group"), std::string::npos) << server.log();
}

const FailedLookupCase failed_lookup_cases[] = {
    {"user", "nobody", "nobody:nogroup"},
    {"group", "nogroup", "nobody:nogroup"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedLookup, ::testing::ValuesIn(failed_lookup_cases),
                         [](const auto& info) { return info.param.name; });

struct RefusedWatchCase {
  std::string name;
  std::string descriptor;  // the start of the descriptor's /proc link
  bool before_start;       // refused before the child starts, so the command is refused
  std::string logged;      // followed by the command when the line names it
  bool names_command;
};

void PrintTo(const RefusedWatchCase& c, std::ostream* os) { *os << c.name; }

class RefusedWatch : public ::testing::TestWithParam<RefusedWatchCase> {};

TEST_P(RefusedWatch, EndsTheSessionOnlyAndTheNextIsServed) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string refusing = dir.file("refusing");
  auto env = fault_environment(
      {"QUILLFEN_FAULT_EPOLL_ON=" + c.descriptor, "QUILLFEN_FAULT_EPOLL_WHILE=" + refusing});
  if (!env) GTEST_SKIP() << "the fault library is built on Linux only";
  ServerOptions o;
  o.args = {"-l", "3", "unix://" + dir.file("s.sock")};
  o.env = *env;
  ServerProcess server(o);
  ASSERT_TRUE(eventually([&] { return unix_listening(dir.file("s.sock")); })) << server.errors();

  std::ofstream(refusing).close();
  auto first = Client::unix_socket(dir.file("s.sock"));
  // A child that outlives its session, for the reaper to take over: it ends only once the
  // test has seen the session end.
  const std::string go = dir.file("go");
  const Release release{go};
  const std::string command = "while [ ! -e " + go + " ]; do sleep 0.01; done; echo hi";
  const auto t = first.run(command);
  if (c.before_start) {
    ASSERT_EQ(t.end, Transcript::End::exit) << t.error;
    EXPECT_EQ(t.stderr_text(), "Failed to spawn command: No space left on device (os error 28)\n");
    EXPECT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.exit_code(), -1);
  } else {
    EXPECT_EQ(t.end, Transcript::End::end_of_stream);
    EXPECT_EQ(t.exit_code(), std::nullopt);
  }
  const std::string logged = c.names_command ? c.logged + " command=\"" + command + "\"" : c.logged;
  EXPECT_TRUE(server.wait_for_log(logged)) << server.log();
  EXPECT_TRUE(server.wait_for_log("INFO Connection closed thread_id=0")) << server.log();
  std::ofstream(go).close();
  // Reaped even while the runtime still refuses to watch it.
  EXPECT_TRUE(eventually([&] { return child_processes(server.pid()) == 0; }));

  ::unlink(refusing.c_str());
  auto next = Client::unix_socket(dir.file("s.sock"));
  const auto served = next.run("echo hi");
  EXPECT_EQ(served.stdout_text(), "hi\n");
  EXPECT_EQ(served.exit_code(), 0);
  EXPECT_TRUE(server.wait_for_log("INFO Thread finished thread_id=1")) << server.log();
}

const RefusedWatchCase refused_watch_cases[] = {
    {"pipes", "pipe:", true,
     "ERROR Failed to spawn command: Os { code: 28, kind: Uncategorized, message: \"No space left "
     "on device\" } thread_id=0",
     true},
    {"exit_watch", "anon_inode:[pidfd]", false,
     "ERROR Thread panicked thread_id=0 e=\"Failed to wait for child: No space left on device "
     "(os error 28)\"",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedWatch, ::testing::ValuesIn(refused_watch_cases),
                         [](const auto& info) { return info.param.name; });

TEST(RefusedWatch, OfTheListenerEndsStartUpWithAReport) {
  TempDir dir;
  auto env = fault_environment({"QUILLFEN_FAULT_EPOLL_ON=socket:"});
  if (!env) GTEST_SKIP() << "the fault library is built on Linux only";
  ServerOptions o;
  o.args = {"unix://" + dir.file("s.sock")};
  o.env = *env;
  ServerProcess server(o);
  const auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << *status << server.errors();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string errors = server.errors();
  std::size_t at = 0;
  for (const char* part : {"Error: ", "Unix listener failed", "Failed to bind to socket",
                           "No space left on device (os error 28)"}) {
    at = errors.find(part, at);
    EXPECT_NE(at, std::string::npos) << part << " in\n" << errors;
  }
  EXPECT_TRUE(server.wait_for_log("INFO Listening on: " + dir.file("s.sock")));
}

}  // namespace
}  // namespace quillfen::server::test
