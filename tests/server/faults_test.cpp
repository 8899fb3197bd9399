// Sessions and start-up while the system misbehaves on demand (the preloaded fault library): a
// user look-up that waits on a directory service, a descriptor the runtime may not watch.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "faults.hpp"
#include "harness.hpp"

namespace quillfen::server_test {
namespace {

using test_support::fault_environment;
using test_support::on_one_processor;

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

}  // namespace
}  // namespace quillfen::server_test
