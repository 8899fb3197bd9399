// Start-up under odd conditions: dispositions inherited from the parent, and limits on the
// threads and descriptors the process may have.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "harness.hpp"

namespace quillfen::server_test {
namespace {

/// The signals that `command` (a whole command line for the shell) runs with ignored, from the
/// SigIgn line of its status.
unsigned long long ignored_signals(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  char line[256];
  unsigned long long mask = 0;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::sscanf(line, "SigIgn: %llx", &mask) == 1) break;
  }
  ::pclose(out);
  return mask;
}

TEST(StartConditions, ChildSignalIgnoredByTheParentIsUndone) {
  const std::vector<std::string> ignoring = {"/usr/bin/env", "--ignore-signal=CHLD"};
  // The ignore the parent sets survives exec, as it would for the server.
  ASSERT_NE(ignored_signals(ignoring[0] + " " + ignoring[1] + " /bin/cat /proc/self/status") &
                (1ull << (SIGCHLD - 1)),
            0u);
  TempDir dir;
  ServerOptions o;
  o.args = {"-l", "3", "unix://" + dir.file("s.sock")};
  o.wrapper = ignoring;
  ServerProcess server(o);
  ASSERT_TRUE(eventually([&] { return unix_listening(dir.file("s.sock")); })) << server.errors();
  auto client = Client::unix_socket(dir.file("s.sock"));
  const auto t = client.run("echo hi");
  EXPECT_EQ(t.stdout_text(), "hi\n");
  EXPECT_EQ(t.exit_code(), 0) << server.log();
  EXPECT_TRUE(server.wait_for_log("DEBUG Exit code thread_id=0 code=0")) << server.log();
}

}  // namespace
}  // namespace quillfen::server_test
