// Start-up under odd conditions: dispositions inherited from the parent, and limits on the
// threads and descriptors the process may have.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "harness.hpp"
#include "limits.hpp"

namespace quillfen::server::test {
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

using common::test::Limit;
using common::test::LimitCase;

/// Starts the server under `value` of the limit and names how the start ended; a server that
/// neither ends nor listens by the deadline is "other".
std::string start_under(const Limit& limit, unsigned value, std::string& seen) {
  TempDir dir;
  ServerOptions o;
  o.args = {"unix://" + dir.file("s.sock")};
  o.wrapper = common::test::under_limit(limit, value);
  if (limit.unprivileged) {
    const uid_t id = common::test::unused_uid();
    if (::chown(dir.path().c_str(), id, id) != 0) return common::test::other;
    o.binary = copy_executable(server_binary(), dir.file("server"));
  }
  ServerProcess server(o);
  std::optional<int> status;
  const bool settled = eventually([&] {
    if (unix_listening(dir.file("s.sock"))) return true;
    status = server.wait_exit(0ms);
    return status.has_value();
  });
  const std::string errors = server.errors(), log = server.log();
  seen = errors + log;
  if (!settled) return common::test::other;
  if (!status) {
    // Listening: the interrupt still ends it as usual.
    server.send_signal(SIGINT);
    status = server.wait_exit();
    const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return clean ? "listening" : common::test::other;
  }
  const auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 127 &&
      has(errors, "error while loading shared libraries")) {
    return common::test::not_loaded;
  }
  if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) {
    if (has(errors, "Failed building the Runtime: " + limit.refusal) && log.empty()) {
      return "runtime_refused";
    }
    if (has(errors, "Failed to listen for ctrl-c: Os { code: ")) return "interrupt_refused";
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 1 && has(errors, "Unix listener failed") &&
      has(errors, "Failed to bind to socket") && has(errors, limit.refusal) &&
      has(log, "Listening on: ")) {
    return "listener_refused";
  }
  return common::test::other;
}

class UnderLimit : public ::testing::TestWithParam<LimitCase> {};

// From the lowest limit up, each step of the start-up fails in turn, in its own way and in
// order, until the server listens: never a hang, never another kind of failure.
TEST_P(UnderLimit, EachStepFailsAsItsOwnUntilTheServerListens) {
  const auto& c = GetParam();
  if (const auto why = common::test::why_not_scanned(c.limit)) GTEST_SKIP() << *why;
  const auto scan = common::test::scan_limits(
      [&](unsigned value, std::string& seen) { return start_under(c.limit, value, seen); },
      "listening");
  ASSERT_EQ(scan.failure, "");
  EXPECT_EQ(scan.steps, c.steps) << scan.trail;
  // The limits at which each step failed, for the record.
  RecordProperty("outcomes", scan.trail);
}

const LimitCase limit_cases[] = {
    {"threads", common::test::process_limit, {"runtime_refused", "listening"}},
    {"descriptors",
     common::test::descriptor_limit,
     {"runtime_refused", "interrupt_refused", "listener_refused", "listening"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnderLimit, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::server::test
