/*
 * Tests Child and run against real programs (/bin/sh, /bin/cat, /bin/sleep). A parameterised table
 * checks output, error and status for each way of setting input, environment, program and limits.
 * Separate tests cover transfers larger than a pipe in both directions, the time limit, background
 * processes that hold the output, signals, destruction, file and descriptor redirection,
 * descriptor isolation, start failures and function children. `with` builds each Command from argv
 * plus setters applied in order.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace quillfen::common::test {
namespace {

using namespace std::chrono_literals;

constexpr auto limit = 30s;

/// Whether process `pid` is gone (reaped, so no zombie is left either).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

struct RunCase {
  const char* name;
  Command command;
  std::string out;
  std::string err;
  int status;
  int signal = 0;
};

// GoogleTest prints a failing parameter through this, so only the case name appears.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// The fold expression applies the setters from left to right, so a later one overrides an earlier
// one.
Command with(std::vector<std::string> argv, auto&&... change) {
  Command command{std::move(argv)};
  (change(command), ...);
  return command;
}

auto input(Input in) {
  return [in](Command& c) { c.input = in; };
}
// The environment is computed when the case is built, from the test process's environment at that
// moment.
auto env(std::vector<std::string> changes) {
  return [changes](Command& c) { c.env = environment_with(changes); };
}
auto error(Output out) {
  return [out](Command& c) { c.error = out; };
}
auto program(std::string path) {
  return [path](Command& c) { c.program = path; };
}
auto limit_of(int resource, rlim_t value) {
  return [=](Command& c) { c.limits.push_back({resource, value}); };
}

class Runs : public testing::TestWithParam<RunCase> {};

TEST_P(Runs, GivesOutputErrorAndStatus) {
  const RunCase& c = GetParam();
  const Finished done = run(c.command, limit);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.out, c.out);
  EXPECT_EQ(done.err, c.err);
  EXPECT_EQ(done.status(), c.status);
  EXPECT_EQ(done.signal(), c.signal);
  // A child counts as exited exactly when no signal ended it.
  EXPECT_EQ(done.exited(), c.signal == 0);
}

// In input_unread the shell exits without reading 1 MiB, so the input write hits EPIPE and its
// SIGPIPE is swallowed. In input_closed, cat fails on the closed descriptor 0. In
// environment_removed, HOME is set and then removed, giving "none". resource_limit reads back the
// soft descriptor limit of 64.
INSTANTIATE_TEST_SUITE_P(
    Process, Runs,
    testing::Values(
        RunCase{"output_and_error_apart", with(shell("printf out; printf err >&2; exit 3")), "out",
                "err", 3},
        RunCase{"error_where_output_goes",
                with(shell("printf a; printf b >&2; printf c"), error(Output::with_output())),
                "abc", "", 0},
        RunCase{"environment_set",
                with(shell("printf %s \"$QUILLFEN_PROCESS_TEST\""),
                     env({"QUILLFEN_PROCESS_TEST=a value"})),
                "a value", "", 0},
        RunCase{"environment_removed",
                with(shell("printf %s \"${HOME-none}\""), env({"HOME=/x", "HOME"})), "none", "", 0},
        RunCase{"input_text", with({"/bin/cat"}, input(Input::text("two\nlines\n"))),
                "two\nlines\n", "", 0},
        RunCase{"input_empty_text", with({"/bin/cat"}, input(Input::text(""))), "", "", 0},
        RunCase{"input_null", with({"/bin/cat"}), "", "", 0},
        RunCase{"input_closed",
                with(shell("if cat >/dev/null 2>&1; then echo open; else echo closed; fi"),
                     input(Input::closed())),
                "closed\n", "", 0},
        RunCase{"input_unread",
                with(shell("exit 4"), input(Input::text(std::string(1 << 20, 'x')))), "", "", 4},
        RunCase{"argv0_apart_from_program",
                with({"shown", "-c", "printf %s \"$0\""}, program("/bin/sh")), "shown", "", 0},
        RunCase{"resource_limit", with(shell("ulimit -n"), limit_of(RLIMIT_NOFILE, 64)), "64\n", "",
                0},
        RunCase{"ended_by_signal", with(shell("printf before; kill -TERM $$")), "before", "",
                128 + SIGTERM, SIGTERM}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// tee copies its input to both outputs. Feeding 3 MiB while reading both pipes only works because
// pump interleaves the writes and reads.
TEST(Process, MovesMoreThanAPipeHoldsBothWays) {
  std::string text;
  // Numbered lines are added until the text reaches 3 MiB (3145728 bytes).
  for (int i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i) + "\n";
  const Finished done =
      run(with({"/bin/sh", "-c", "tee /dev/stderr"}, input(Input::text(text))), limit);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.status(), 0);
  // EXPECT_TRUE with the sizes in the message keeps a failure from printing megabytes.
  EXPECT_TRUE(done.out == text) << done.out.size() << " bytes of " << text.size();
  EXPECT_TRUE(done.err == text) << done.err.size() << " bytes of " << text.size();
}

TEST(Process, KillsAChildPastTheLimitAndSaysSo) {
  const TempDir dir("quillfen-process-test");
  const std::string written = dir.file("written");
  // The marker file is created after printf, so "started" is in the pipe before the 200 ms limit
  // begins.
  Child child(with(shell("printf started; : >" + written + "; exec sleep 30")));
  const pid_t pid = child.pid();
  // The limit starts once the output is in the pipe, however long the child took to get there.
  for (const auto end = std::chrono::steady_clock::now() + limit;
       ::access(written.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::access(written.c_str(), F_OK), 0) << "the child did not write";
  const Finished done = child.wait(200ms);
  EXPECT_TRUE(done.timed_out);
  EXPECT_EQ(done.signal(), SIGKILL);
  EXPECT_EQ(done.status(), 128 + SIGKILL);
  EXPECT_EQ(done.out, "started");
  // wait has reaped the killed child, so the pid is gone.
  EXPECT_TRUE(gone(pid));
}

TEST(Process, DoesNotWaitForWhatTheChildLeftHoldingItsOutput) {
  // The background sleep inherits the output pipe. run still returns as soon as the shell exits,
  // because drain_outputs reads once and then closes the pipe.
  const Finished done = run(with(shell("sleep 30 & echo $!")), limit);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.status(), 0);
  const pid_t left = static_cast<pid_t>(std::stol(done.out));
  // The left sleep is not this process's child, so it is killed here by its pid.
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
}

TEST(Process, SignalsAndPollsARunningChild) {
  Child child(with({"/bin/sleep", "30"}));
  // poll returns none while the child is running.
  EXPECT_EQ(child.poll(), std::nullopt);
  const Finished done = child.stop(SIGTERM, limit);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.signal(), SIGTERM);
  EXPECT_TRUE(gone(child.pid()));
}

TEST(Process, KillsAChildStillRunningWhenDestroyed) {
  pid_t pid = -1;
  {
    Child child(with({"/bin/sleep", "30"}));
    pid = child.pid();
    ASSERT_FALSE(gone(pid));
  }
  // The destructor has killed and reaped the sleep.
  EXPECT_TRUE(gone(pid));
}

TEST(Process, ReadsAndWritesFilesAndDescriptors) {
  const TempDir dir("quillfen-process-test");
  std::ofstream(dir.file("in")) << "from a file\n";
  Command command = with({"/bin/cat"}, input(Input::file(dir.file("in"))));
  command.output = Output::file(dir.file("out"));
  const Finished done = run(command, limit);
  EXPECT_EQ(done.status(), 0);
  // Output went to the file, so nothing was captured.
  EXPECT_EQ(done.out, "");
  std::ifstream out(dir.file("out"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "from a file\n");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Command to_descriptor = with(shell("printf through; printf ' the pipe' >&2"));
  to_descriptor.output = Output::descriptor(fds[1]);
  to_descriptor.error = Output::with_output();
  EXPECT_EQ(run(to_descriptor, limit).status(), 0);
  ::close(fds[1]);
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
}

TEST(Process, PassesOnlyTheStandardDescriptors) {
  // With no close-on-exec flag, only close_range in the child keeps this descriptor from the
  // program.
  const int kept = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(kept, 3);
  const Finished done = run(with(shell("if true 2>/dev/null <&" + std::to_string(kept) +
                                       "; then echo open; else echo closed; fi")),
                            limit);
  ::close(kept);
  EXPECT_EQ(done.out, "closed\n");
}

// The exec failure comes back through the report pipe as the exec step with ENOENT.
TEST(Process, SaysWhyAProgramCannotStart) {
  try {
    Child child(with({"/nonexistent/quillfen-program"}));
    ADD_FAILURE() << "started a program that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "cannot start /nonexistent/quillfen-program: exec: No such file or directory");
  }
}

TEST(Process, RunsAFunctionInAChild) {
  const Finished done = run_in_child([] {
    std::fputs("to output", stdout);
    // The child ends with _Exit, which does not flush stdio, so buffered standard output must be
    // flushed here; standard error is unbuffered.
    std::fflush(stdout);
    std::fputs("to error", stderr);
  });
  EXPECT_EQ(done.status(), 0);
  EXPECT_EQ(done.out, "to output");
  EXPECT_EQ(done.err, "to error");

  // A body that aborts ends the child by SIGABRT.
  const Finished aborted = run_in_child([] { std::abort(); });
  EXPECT_EQ(aborted.signal(), SIGABRT);
}

}  // namespace
}  // namespace quillfen::common::test
