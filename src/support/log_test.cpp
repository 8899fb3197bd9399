/*
 * Tests the logger through private Logger instances that write to a temporary file or a pipe, and
 * compares the lines read back once each leading time has been checked for shape and cut off. A
 * table of parameterised cases covers the line format for every level, field kind and span
 * arrangement. Further tests check that events above the maximum level are never formatted, that
 * colour codes appear, that concurrent lines stay whole, that a full non-blocking pipe delays a
 * line rather than cutting it, and that the output lock holds lines back. Tests of the
 * process-wide free functions run in a child process, because a second init aborts.
 */
#include "support/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "support/url.hpp"

namespace quillfen::support::test {
namespace {

using namespace support::log;

/// Cuts a leading RFC 3339 UTC time with microseconds (2026-03-01T12:00:00.000000Z) off
/// `line`; false when the line does not start with one.
bool cut_time(std::string_view line, std::string& rest) {
  // Each 'd' matches any decimal digit and every other character must match exactly, so only the
  // layout of the time is checked, not whether the date is valid.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // The shape is 27 characters; a shorter line cannot hold a time, and this check keeps the
  // indexing below inside the line.
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  // rest keeps everything after the Z, including the space written before the level label.
  rest = line.substr(shape.size());
  return true;
}

/// A logger writing to a temporary file, read back line by line.
class Captured {
 public:
  // file_ is declared before logger_, so the file is open before the logger takes its descriptor;
  // the logger writes straight to that descriptor, past the FILE buffer.
  explicit Captured(Level level, bool colour = false)
      : file_(std::tmpfile()), logger_({level, colour, fileno(file_)}) {}
  ~Captured() { std::fclose(file_); }
  Logger& logger() { return logger_; }

  /// Everything written so far, with the time of each line checked and cut off.
  std::vector<std::string> lines() {
    std::string text;
    char buf[4096];
    ::lseek(fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fileno(file_), buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    // A text after the last line break becomes a final line, and a trailing break adds no empty
    // line because start then equals text.size().
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      // In colour mode each line opens with this four-byte escape before the time; it is skipped
      // for cut_time and replaced by "<time>", so colour tests can still compare what follows the
      // time.
      const bool dimmed = line.starts_with("\x1b[2m");
      std::string rest;
      // EXPECT rather than ASSERT, so a malformed line is reported and still collected, with an
      // empty rest.
      EXPECT_TRUE(cut_time(dimmed ? line.substr(4) : line, rest)) << line;
      lines.push_back(dimmed ? "<time>" + rest : rest);
    }
    return lines;
  }

 private:
  FILE* file_;
  Logger logger_;
};

// The name becomes the test's suffix, and log writes the event through the logger it is given.
struct FieldCase {
  std::string name;
  std::function<void(Logger&)> log;
  std::string expected;  // the line after the time
};

class LogLine : public testing::TestWithParam<FieldCase> {};

// Each case must write exactly one line; a case that writes none or several fails the comparison.
TEST_P(LogLine, IsWrittenInDebugForm) {
  Captured captured(Level::trace);
  GetParam().log(captured.logger());
  EXPECT_EQ(captured.lines(), std::vector<std::string>{GetParam().expected});
}

// A field type that counts how often it is formatted, so a test can show that filtered events and
// spans never format their fields.
struct Counted {
  int* formatted;
};
// Found by argument-dependent lookup in this namespace, which gives Counted the HasDebugForm
// constructor of Value.
void append_debug(std::string& out, const Counted& c) {
  ++*c.formatted;
  out += "Counted";
}

// Written back as the same three numbers in square brackets, separated by commas.
const std::uint8_t bytes[] = {104, 105, 10};

// The expected text starts after the time: a space, then the five-wide level label, so "ERROR" is
// preceded by one space and "INFO" by two.
const std::vector<FieldCase> line_cases = {
    {"error", [](Logger& l) { l.event(Level::error, "e"); }, " ERROR e"},
    {"warn", [](Logger& l) { l.event(Level::warn, "w"); }, "  WARN w"},
    {"info",
     [](Logger& l) {
       // A plain int literal picks the signed-integer constructor.
       l.event(Level::info, "Accepted connection", {{"thread_id", 0}});
     },
     "  INFO Accepted connection thread_id=0"},
    {"debug", [](Logger& l) { l.event(Level::debug, "d"); }, " DEBUG d"},
    {"trace", [](Logger& l) { l.event(Level::trace, "t"); }, " TRACE t"},
    {"numbers_and_bools",
     [](Logger& l) {
       // -1 goes through the signed path and the largest uint64 through the unsigned one, so each
       // is written as given.
       l.event(Level::info, "m",
               {{"i", -1}, {"u", std::uint64_t{18446744073709551615u}}, {"b", true}});
     },
     "  INFO m i=-1 u=18446744073709551615 b=true"},
    {"texts_quoted",
     [](Logger& l) {
       // Texts are quoted, with quotes, backslashes and line breaks escaped; after C++ unescaping
       // the expected field reads command="echo \"hi\"\n".
       l.event(Level::info, "m", {{"command", "echo \"hi\"\n"}, {"s", std::string("a\\b")}});
     },
     "  INFO m command=\"echo \\\"hi\\\"\\n\" s=\"a\\\\b\""},
    {"optionals",
     [](Logger& l) {
       // An empty optional writes None; a filled one writes Some(...) around the inner value in
       // its own form, quoted for text and bare for a number.
       std::optional<std::string> none;
       std::optional<std::string> some = "root:wheel";
       std::optional<int> number = 7;
       l.event(Level::info, "m", {{"a", none}, {"b", some}, {"c", number}});
     },
     "  INFO m a=None b=Some(\"root:wheel\") c=Some(7)"},
    {"bytes",
     [](Logger& l) {
       // An empty vector converts through Bytes and writes [].
       std::vector<std::uint8_t> empty;
       l.event(Level::info, "m", {{"data", Bytes{bytes}}, {"none", empty}});
     },
     "  INFO m data=[104, 105, 10] none=[]"},
    {"raw_and_own_debug_form",
     [](Logger& l) {
       // Url brings its own append_debug, so the Value holds a pointer to *url and formats it only
       // when the line is written; Raw text goes out unquoted.
       const auto url = Url::parse("unix:///tmp/s");
       l.event(Level::info, "Parsed url", {{"parsed_url", *url}, {"r", Raw{"Exit(0)"}}});
     },
     "  INFO Parsed url parsed_url=Url { scheme: \"unix\", cannot_be_a_base: false, username: "
     "\"\", password: None, host: None, port: None, path: \"/tmp/s\", query: None, fragment: "
     "None } r=Exit(0)"},
    {"span_with_fields",
     [](Logger& l) {
       std::optional<std::string> user;
       // The span is at info and the event at debug; both pass the trace maximum, and the event
       // carries the span's name and fields before its message.
       auto span = l.span(Level::info, "handle_connection", {{"command", "ls"}, {"user", user}});
       l.event(Level::debug, "EOF on stdin");
     },
     " DEBUG handle_connection{command=\"ls\" user=None}: EOF on stdin"},
    {"nested_spans",
     [](Logger& l) {
       // Spans are listed outermost first and joined with colons; a span without fields writes
       // only its name.
       auto outer = l.span(Level::info, "outer");
       auto inner = l.span(Level::trace, "inner", {{"n", 1}});
       l.event(Level::info, "m", {{"f", 2}});
     },
     "  INFO outer:inner{n=1}: m f=2"},
    {"span_ended",
     [](Logger& l) {
       { auto span = l.span(Level::info, "gone"); }
       // The span was destroyed at the end of the block above, so this event carries no span.
       l.event(Level::info, "m");
     },
     "  INFO m"},
    {"spans_end_out_of_order",
     [](Logger& l) {
       // Holding the first span in an optional lets it be destroyed before the second; the list
       // then drops that span alone and keeps the later one.
       std::optional<Span> first(l.span(Level::info, "a"));
       auto second = l.span(Level::info, "b");
       first.reset();
       l.event(Level::info, "m");
     },
     "  INFO b: m"},
    {"library_record", [](Logger& l) { l.library_record(Level::trace, "libssh2 said\n"); },
     " TRACE libssh2 said"},
};

// The name function gives each instance its case name, so a failure names the row that broke.
INSTANTIATE_TEST_SUITE_P(Cases, LogLine, testing::ValuesIn(line_cases),
                         [](const auto& info) { return info.param.name; });

TEST(LogColour, StylesTimeLevelSpansAndFieldNames) {
  // With colour on, Captured turns the escaped time into "<time>"; each level label, the span
  // name, the field names and the equals sign then carry their own escape codes.
  Captured captured(Level::trace, true);
  {
    // The warn event is written inside the span, and the block closes it before the loop, so the
    // later lines carry no span.
    auto span = captured.logger().span(Level::info, "s", {{"k", 1}});
    captured.logger().event(Level::warn, "m", {{"f", "v"}});
  }
  // One line per remaining level, so that every label's colour is checked; warn is covered by the
  // line above.
  for (const Level level : {Level::error, Level::info, Level::debug, Level::trace})
    captured.logger().event(level, "e");
  EXPECT_EQ(
      captured.lines(),
      (std::vector<std::string>{
          "<time>\x1b[0m \x1b[33m WARN\x1b[0m \x1b[1ms\x1b[0m{\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1}: "
          "m \x1b[3mf\x1b[0m\x1b[2m=\x1b[0m\"v\"",
          "<time>\x1b[0m \x1b[31mERROR\x1b[0m e",
          "<time>\x1b[0m \x1b[32m INFO\x1b[0m e",
          "<time>\x1b[0m \x1b[34mDEBUG\x1b[0m e",
          "<time>\x1b[0m \x1b[35mTRACE\x1b[0m e",
      }));
}

TEST(LogLevel, DropsEventsAboveTheMaximumWithoutFormattingThem) {
  Captured captured(Level::info);
  int formatted = 0;
  // debug is above the info maximum, so the Counted value is never formatted and the counter stays
  // 0.
  captured.logger().event(Level::debug, "hidden", {{"x", Counted{&formatted}}});
  // A span above the maximum is not created, and its fields are not formatted either.
  auto hidden_span = captured.logger().span(Level::debug, "hidden", {{"x", Counted{&formatted}}});
  EXPECT_FALSE(hidden_span.exists());
  EXPECT_EQ(formatted, 0);
  captured.logger().event(Level::info, "shown", {{"x", Counted{&formatted}}});
  // The written line formats its field once.
  EXPECT_EQ(formatted, 1);
  // Library records pass the same level filter, so this one adds no line.
  captured.logger().library_record(Level::debug, "hidden");
  EXPECT_EQ(captured.lines(), std::vector<std::string>{"  INFO shown x=Counted"});
}

TEST(LogLevel, NumbersMapToLevels) {
  EXPECT_EQ(level_from_number(0), Level::error);
  EXPECT_EQ(level_from_number(1), Level::warn);
  EXPECT_EQ(level_from_number(2), Level::info);
  EXPECT_EQ(level_from_number(3), Level::debug);
  EXPECT_EQ(level_from_number(4), Level::trace);
  // Every number above 4 maps to trace as well.
  EXPECT_EQ(level_from_number(255), Level::trace);
}

// A null value means NO_COLOR is removed rather than set.
struct ColourEnv {
  const char* name;
  const char* value;  // null: unset
  bool colour;
};

class NoColour : public testing::TestWithParam<ColourEnv> {};

TEST_P(NoColour, TurnsColourOffOnlyWhenNonEmpty) {
  // The real set-up, in a child, with standard output on a pipe: not a terminal, which
  // does not matter.
  const auto outcome = common::test::run_in_child([] {
    // Runs in a child because init installs a process-wide logger only once and the test changes
    // the environment.
    if (GetParam().value) {
      ::setenv("NO_COLOR", GetParam().value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    init(2);
    info("m", {{"f", 1}});
  });
  // Any escape introducer in the output counts as colour; colour is expected for an unset or empty
  // NO_COLOR and not for "1".
  EXPECT_EQ(outcome.out.find("\x1b[") != std::string::npos, GetParam().colour) << outcome.out;
  EXPECT_NE(outcome.out.find("m"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Env, NoColour,
                         testing::Values(ColourEnv{"unset", nullptr, true},
                                         ColourEnv{"empty", "", true},
                                         ColourEnv{"set", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogThreads, LinesNeverMix) {
  // Long lines through a pipe: the kernel takes them in pieces, so only the logger's own
  // serialisation keeps each one whole.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger({Level::info, false, fds[1]});
  constexpr int thread_count = 8;
  constexpr int line_count = 200;
  // Each line carries this 10000-byte payload, so lines are long enough for the kernel to split
  // them.
  const std::string payload(10000, 'x');
  std::string received;
  // The reader drains the pipe while the writers run; without it the pipe would fill and every
  // writer would block.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < thread_count; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < line_count; ++i)
        logger.event(Level::info, "line", {{"t", t}, {"p", payload}});
    });
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  int count = 0;
  // Each line must start with the time and the INFO label with its t field and end with the whole
  // quoted payload; interleaving would break one of these, and the count must reach 8 × 200 =
  // 1600.
  for (std::size_t start = 0; start < received.size(); ++count) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    std::string rest;
    ASSERT_TRUE(cut_time(line, rest));
    ASSERT_TRUE(rest.starts_with("  INFO line t=")) << rest.substr(0, 40);
    ASSERT_TRUE(rest.ends_with(" p=\"" + payload + "\"")) << rest.size();
    start = end + 1;
  }
  EXPECT_EQ(count, thread_count * line_count);
}

TEST(LogWrite, WaitsOnANonBlockingDescriptorInsteadOfCuttingTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end is non-blocking, so the filling loop stops with EAGAIN instead of blocking.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  // Fill the pipe, so that the line finds it full.
  const std::string filler(4096, '-');
  std::size_t filled = 0;
  // filled counts the bytes the pipe took, which is where the logger's line starts in what is read
  // later.
  for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  // Confirms the loop ended because the pipe was full, not through another error.
  ASSERT_EQ(errno, EAGAIN);
  Logger logger({Level::info, false, fds[1]});
  auto written =
      std::async(std::launch::async, [&] { logger.event(Level::info, "after a full pipe"); });
  // Nothing reads yet, so the writer meets the full pipe; a writer that gave up on it is done
  // by now. (On a very slow machine this may pass without that meeting; it never fails.)
  written.wait_for(std::chrono::milliseconds(50));
  // The reader starts only after the wait, so it frees space for a write that is already waiting.
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
  });
  // Returns once the event's call has ended, rethrowing anything it threw.
  written.get();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_GT(received.size(), filled);
  std::string rest;
  // The bytes after the filler must be exactly one whole line with its time.
  ASSERT_TRUE(cut_time(std::string_view(received).substr(filled), rest)) << received.substr(filled);
  EXPECT_EQ(rest, "  INFO after a full pipe\n");
}

TEST(LogWrite, OutputLockKeepsLinesOutOfAPiece) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger({Level::info, false, fds[1]});
  std::future<void> written;
  {
    // While the lock is held, the event on the other thread must wait; the two writes below would
    // be split by its line if it did not.
    const auto lock = logger.lock_output();
    ASSERT_TRUE(lock.owns_lock());
    ASSERT_EQ(::write(fds[1], "one ", 4), 4);
    written = std::async(std::launch::async, [&] { logger.event(Level::info, "line"); });
    // A line that did not wait for the lock is written by now. (On a very slow machine this
    // may pass without the line trying; it never fails.)
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The second half is written while the lock is still held, so "one piece\n" arrives whole
    // before the log line.
    ASSERT_EQ(::write(fds[1], "piece\n", 6), 6);
  }
  // The lock was released at the end of the block, so the event can now write; get() waits for it.
  written.get();
  ::close(fds[1]);
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    received.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(received.starts_with("one piece\n")) << received;
  std::string rest;
  // 10 is the length of "one piece\n"; the log line follows directly after it.
  ASSERT_TRUE(cut_time(std::string_view(received).substr(10), rest)) << received;
  EXPECT_EQ(rest, "  INFO line\n");
}

TEST(LogInit, InstallsOnceWithTheLevelAndWritesToStandardOutput) {
  const auto outcome = common::test::run_in_child([] {
    ::setenv("NO_COLOR", "1", 1);
    // Level number 1 is warn, so error and warn pass while info, debug and the info library record
    // are dropped.
    init(1);
    error("e", {{"n", 1}});
    warn("w");
    info("i");
    debug("d");
    library_record(Level::info, "lib");
    // A span at error level exists under a warn maximum, so the next warn event is written with
    // "s: " before its message.
    Span span(Level::error, "s");
    warn("in span");
  });
  EXPECT_EQ(outcome.wait_status, 0);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < outcome.out.size();) {
    const std::size_t end = outcome.out.find('\n', start);
    std::string rest;
    EXPECT_TRUE(cut_time(outcome.out.substr(start, end - start), rest)) << outcome.out;
    lines.push_back(rest);
    start = end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{" ERROR e n=1", "  WARN w", "  WARN s: in span"}));

  // A second init in the same process aborts, with a message on standard error.
  const auto twice = common::test::run_in_child([] {
    init(2);
    init(2);
  });
  EXPECT_TRUE(WIFSIGNALED(twice.wait_status) && WTERMSIG(twice.wait_status) == SIGABRT);
  EXPECT_NE(twice.err.find("the process-wide logger is already installed"), std::string::npos);
}

TEST(LogInit, NothingIsWrittenBeforeInstalling) {
  const auto outcome = common::test::run_in_child([] {
    // Each check exits with its own code (3, 4 or 5), so the wait status shows which one failed.
    if (enabled(Level::error)) std::_Exit(3);
    error("before");
    Span span(Level::error, "s");
    if (span.exists()) std::_Exit(4);
    if (lock_output().owns_lock()) std::_Exit(5);
  });
  EXPECT_TRUE(WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0)
      << outcome.wait_status;
  // The error event before init must reach no output at all.
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace quillfen::support::test
