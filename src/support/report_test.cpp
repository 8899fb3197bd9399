/*
 * Checks the error reports and the fault handlers end to end. The tests cover the chain a Report
 * builds through QUILLFEN_TRY and context(), the exact coloured text of format_report(), the
 * message each source constructor gives, and when a backtrace is captured. Tests that print, crash
 * or install handlers run in a child process, so the test binary's own streams and handlers stay
 * as they were. Expected output is compared byte for byte, colour sequences included.
 */
#include "support/report.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "process.hpp"
#include "support/fault.hpp"

// Outside any anonymous namespace, so that the dynamic symbol table names it in backtraces.
[[gnu::noinline]] quillfen::support::Report quillfen_report_made_in_marked_frame() {
  // Kept noinline and outside any namespace, so that it appears by name as frame 0 of a captured
  // backtrace.
  return quillfen::support::Report("marked");
}

[[noreturn, gnu::noinline]] void quillfen_fault_in_marked_frame() {
  // fatal() aborts, so this frame is the innermost one the fault's backtrace should show.
  quillfen::support::fatal("marked fault");
}

namespace quillfen::support::test {
namespace {

// The exact closing text that format_report() writes when no backtrace was captured.
constexpr std::string_view note =
    "Backtrace omitted. Run with QUILLFEN_BACKTRACE=1 environment variable to display it.\n";

std::string here(unsigned line) {
  // Expects the path with the source folder cut off, with the file and the line each wrapped in
  // the magenta and reset sequences.
  return "\x1b[35msrc/support/report_test.cpp\x1b[0m:\x1b[35m" + std::to_string(line) + "\x1b[0m";
}

// Records the source line of the return below, where Report::from_errno takes its Location, so the
// test can find it in the output.
Result<int> bind_socket(unsigned* line) {
  *line = __LINE__ + 1;
  return Unexpected(Report::from_errno(EADDRINUSE));
}

Result<int> run_listener(unsigned* line) {
  // On failure, QUILLFEN_TRY returns the error early, so fd is never read and the Location stays
  // at bind_socket.
  QUILLFEN_TRY(int fd, bind_socket(line).context("Failed to bind to socket"));
  return fd;
}

TEST(Report, PrintsTheNumberedChainAndTheFirstLocation) {
  ::unsetenv("QUILLFEN_BACKTRACE");
  unsigned line = 0;
  // Adds a second context on top, making a three-message chain.
  auto result = run_listener(&line).context("Unix listener failed");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"Unix listener failed", "Failed to bind to socket",
                                      "Address already in use (os error 98)"}));
  // The Location printed is that of the innermost report, not of either context() call.
  EXPECT_EQ(format_report(result.error()),
            "\n"
            "   0: \x1b[31mUnix listener failed\x1b[0m\n"
            "   1: \x1b[31mFailed to bind to socket\x1b[0m\n"
            "   2: \x1b[31mAddress already in use (os error 98)\x1b[0m\n"
            "\n"
            "Location:\n"
            "   " +
                here(line) + "\n\n" + std::string(note));
  EXPECT_EQ(result.error().joined(),
            "Unix listener failed: Failed to bind to socket: Address already in use (os error 98)");
}

TEST(Report, NumbersPastNineStayAligned) {
  Report report("cause");
  // context() takes an rvalue, so the report is moved in and reassigned. After ten steps the chain
  // is "step 9" … "step 0", "cause", which puts "step 0" at index 9 and "cause" at 10.
  for (int i = 0; i < 10; ++i) report = std::move(report).context("step " + std::to_string(i));
  const std::string text = format_report(report);
  EXPECT_NE(text.find("\n   9: \x1b[31mstep 0\x1b[0m\n  10: \x1b[31mcause\x1b[0m\n"),
            std::string::npos)
      << text;
}

TEST(Report, PrintGoesToStandardErrorAfterErrorColon) {
  // Reports keep their colours whatever NO_COLOR says.
  const auto outcome = common::test::run_in_child([] {
    ::setenv("NO_COLOR", "1", 1);
    print_report(Report("Host not found"));
  });
  EXPECT_TRUE(
      outcome.err.starts_with("Error: \n   0: \x1b[31mHost not found\x1b[0m\n\nLocation:\n"))
      << outcome.err;
  // Nothing reaches standard output.
  EXPECT_EQ(outcome.out, "");
}

struct SourceCase {
  std::string name;
  std::function<Report()> make;
  std::string message;
};

class ReportSource : public testing::TestWithParam<SourceCase> {};

TEST_P(ReportSource, ReadsAsTheProgramsWriteIt) {
  // message() is the outermost entry, which for a fresh report is its only one.
  EXPECT_EQ(GetParam().make().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ReportSource,
    testing::Values(SourceCase{"errno",
                               [] {
                                 // Set just before the call, since from_errno() reads errno before
                                 // anything else runs.
                                 errno = ENOENT;
                                 return Report::from_errno();
                               },
                               "No such file or directory (os error 2)"},
                    SourceCase{"std_error_code",
                               [] {
                                 return Report::from_error_code(
                                     std::make_error_code(std::errc::connection_refused));
                               },
                               "Connection refused (os error 111)"},
                    SourceCase{"asio_error_code",
                               [] {
                                 // The boost code becomes a std::error_code on the call and reads
                                 // the same as the std case, with its os error suffix.
                                 const boost::system::error_code ec =
                                     boost::asio::error::connection_refused;
                                 return Report::from_error_code(ec);
                               },
                               "Connection refused (os error 111)"},
                    SourceCase{"asio_end_of_file",
                               [] {
                                 // End of file is not a system error, so its text has no "(os
                                 // error N)" suffix.
                                 const boost::system::error_code ec = boost::asio::error::eof;
                                 return Report::from_error_code(ec);
                               },
                               "End of file"},
                    SourceCase{"resolver", [] { return Report::from_gai(EAI_NONAME); },
                               "failed to lookup address information: Name or service not known"},
                    SourceCase{"resolver_system_error",
                               [] { return Report::from_gai(EAI_SYSTEM, EMFILE); },
                               "Too many open files (os error 24)"}),
    [](const auto& info) { return info.param.name; });

// backtrace_wanted() is read at each construction, so each report follows the variable as it
// stands at that moment; "0" counts as off.
TEST(ReportBacktrace, ShownOnlyWhenTheVariableIsSet) {
  ::setenv("QUILLFEN_BACKTRACE", "1", 1);
  const Report with = quillfen_report_made_in_marked_frame();
  ::setenv("QUILLFEN_BACKTRACE", "0", 1);
  const Report without = quillfen_report_made_in_marked_frame();
  ::unsetenv("QUILLFEN_BACKTRACE");

  ASSERT_NE(with.backtrace(), nullptr);
  const std::string text = format_report(with);
  // The backtrace starts at the report's maker, and the note on how to get one is absent.
  EXPECT_NE(text.find("Backtrace:\n   0: quillfen_report_made_in_marked_frame()"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(note), std::string::npos);

  EXPECT_EQ(without.backtrace(), nullptr);
  // Without a backtrace, the report ends with the note instead.
  EXPECT_NE(format_report(without).find(note), std::string::npos);
}

struct FaultCase {
  std::string name;
  std::function<void()> body;
  std::string message;
  // Set to false when the fault carries no source place and prints "<unknown>".
  bool located;  // whether the report names a source line
};

class Fault : public testing::TestWithParam<FaultCase> {};

TEST_P(Fault, WritesTheCrashReportAndAborts) {
  const auto outcome = common::test::run_in_child([&] {
    ::unsetenv("QUILLFEN_BACKTRACE");
    ::setenv("NO_COLOR", "1", 1);
    // Exit status 3 marks a failed install. Such a run is not killed by SIGABRT, so the assertion
    // below fails.
    if (!install_report_handlers()) std::_Exit(3);
    GetParam().body();
  });
  // The handlers are expected to end the child with abort, not with a normal exit.
  ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << outcome.wait_status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.wait_status), SIGABRT);
  // The fault header uses cyan for the message and magenta for the location, even with NO_COLOR
  // set.
  const std::string head = "The application panicked (crashed).\nMessage:  \x1b[36m" +
                           GetParam().message + "\x1b[0m\nLocation: \x1b[35m";
  EXPECT_TRUE(outcome.err.starts_with(head)) << outcome.err;
  const std::string where =
      GetParam().located ? "src/support/report_test.cpp\x1b[0m:" : "<unknown>";
  EXPECT_NE(outcome.err.find(where, head.size()), std::string::npos) << outcome.err;
  // QUILLFEN_BACKTRACE was unset, so the crash report ends with the note.
  EXPECT_TRUE(outcome.err.ends_with(std::string("\n\n") + std::string(note))) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    testing::Values(FaultCase{"fatal", [] { fatal("prefix already registered"); },
                              "prefix already registered", true},
                    FaultCase{"unmet_expectation", [] { expect(1 + 1 == 3, "arithmetic"); },
                              "arithmetic", true},
                    FaultCase{
                        "uncaught_exception_in_a_thread",
                        [] { std::thread([] { throw std::runtime_error("task failed"); }).join(); },
                        "task failed", false},
                    FaultCase{"escaped_exception_of_a_task",
                              [] {
                                try {
                                  throw std::logic_error("bad state");
                                } catch (...) {
                                  // Hands the caught exception to the handlers. Its text becomes
                                  // the message, and the location is this call site.
                                  fatal_exception(std::current_exception());
                                }
                              },
                              "bad state", true}),
    [](const auto& info) { return info.param.name; });

TEST(FaultBacktrace, ShowsTheStackOfTheFault) {
  const auto outcome = common::test::run_in_child([] {
    ::setenv("QUILLFEN_BACKTRACE", "1", 1);
    // Frame 0 of the printed stack should be the marked function, not fatal()'s own frames.
    quillfen_fault_in_marked_frame();
  });
  EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGABRT);
  EXPECT_NE(outcome.err.find("\n\nBacktrace:\n   0: quillfen_fault_in_marked_frame()\n"),
            std::string::npos)
      << outcome.err;
  // With a backtrace shown, the note must not appear.
  EXPECT_EQ(outcome.err.find(note), std::string::npos);
}

TEST(FaultHandlers, InstallOnlyOnce) {
  const auto outcome = common::test::run_in_child([] {
    if (!install_report_handlers()) std::_Exit(3);
    // A second install must fail with this exact message rather than install twice; a mismatch
    // exits with status 4.
    auto again = install_report_handlers();
    if (again || again.error().message() != "the report handlers are already installed")
      std::_Exit(4);
  });
  // Only a clean exit with status 0 shows that the first install succeeded and the second was
  // refused.
  EXPECT_TRUE(WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0)
      << outcome.wait_status;
}

}  // namespace
}  // namespace quillfen::support::test
