// Sessions end to end: what a client receives for a command, and what the server logs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.hpp"

namespace quillfen::server::test {
namespace {

/// What every finished exchange must look like: chunks of 1 to 1024 bytes, then for each
/// output stream that reached its end one empty message as the last of its kind, Exit last.
void expect_well_formed(const Transcript& t, bool expect_empty_ends = true) {
  ASSERT_EQ(t.end, Transcript::End::exit) << t.error;
  bool stdout_ended = false, stderr_ended = false;
  for (std::size_t i = 0; i + 1 < t.messages.size(); ++i) {
    const auto& m = t.messages[i];
    const std::vector<std::uint8_t>* data = nullptr;
    bool* ended = nullptr;
    if (auto* o = std::get_if<protocol::Stdout>(&m)) data = &o->data, ended = &stdout_ended;
    if (auto* e = std::get_if<protocol::Stderr>(&m)) data = &e->data, ended = &stderr_ended;
    ASSERT_NE(data, nullptr) << "message " << i << " is " << protocol::log_form(m);
    EXPECT_FALSE(*ended) << "message after the empty one at " << i;
    EXPECT_LE(data->size(), 1024u);
    if (data->empty()) *ended = true;
  }
  EXPECT_EQ(stdout_ended, expect_empty_ends);
  EXPECT_EQ(stderr_ended, expect_empty_ends);
}

struct CommandCase {
  std::string name;
  std::string command;
  std::vector<std::string> input;
  std::string out;
  std::string err;
  std::int32_t code;
  std::string log_line;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Command : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Command, RunsAndReports) {
  const auto& c = GetParam();
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  ASSERT_TRUE(client.connected());
  const auto t = client.run(c.command, std::nullopt, c.input);
  expect_well_formed(t);
  EXPECT_EQ(t.stdout_text(), c.out);
  EXPECT_EQ(t.stderr_text(), c.err);
  EXPECT_EQ(t.exit_code(), c.code);
  EXPECT_TRUE(server.process.wait_for_log(c.log_line)) << server.process.log();
  EXPECT_TRUE(server.process.wait_for_log("INFO Thread finished thread_id=0"));
  EXPECT_TRUE(server.process.wait_for_log("INFO Connection closed thread_id=0"));
}

const CommandCase command_cases[] = {
    {"echo", "echo hi", {}, "hi\n", "", 0, "DEBUG Exit code thread_id=0 code=0"},
    {"stderr", "echo oops >&2", {}, "", "oops\n", 0, "TRACE stderr: [111, 111, 112, 115, 10]"},
    {"exit_status",
     "exit 3",
     {},
     "",
     "",
     3,
     "WARN Non 0 exit code thread_id=0 command=\"exit 3\" code=3"},
    {"killed_by_signal",
     "kill -9 $$",
     {},
     "",
     "",
     -1,
     "WARN No exit code thread_id=0 command=\"kill -9 $$\""},
    {"cat_with_input",
     "cat",
     {"abc", ""},
     "abc",
     "",
     0,
     "DEBUG read data from stdin thread_id=0 len=3"},
    {"empty_stdin_closes_input",
     "cat; echo done",
     {""},
     "done\n",
     "",
     0,
     "DEBUG event thread_id=0 event=Stdin([])"},
    {"line_passed_to_shell_whole",
     "printf '%s|' \"a b\" 'c;d'",
     {},
     "a b|c;d|",
     "",
     0,
     "INFO Received command thread_id=0 command=\"printf '%s|' \\\"a b\\\" 'c;d'\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Command, ::testing::ValuesIn(command_cases),
                         [](const auto& info) { return info.param.name; });

TEST(Session, LargeOutputComesInChunksOfAtMost1024) {
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  // One write of 3000 bytes (below PIPE_BUF, so it lands whole) that the reads find at once.
  const auto t = client.run("dd if=/dev/zero bs=3000 count=1 2>/dev/null");
  expect_well_formed(t);
  EXPECT_EQ(t.stdout_sizes(), (std::vector<std::size_t>{1024, 1024, 952, 0}));
  EXPECT_EQ(t.stdout_text(), std::string(3000, '\0'));
}

// A pipe's worth written at once (one write into the empty pipe, which a read cannot cut in
// two): it comes as the 64 messages of 1024 bytes that reads of 1024 bytes would have given,
// each logged as one read, in the order of the bytes.
TEST(Session, APipesWorthReadAtOnceBecomesSixtyFourMessagesInOrder) {
  UnixServer server;
  std::string data(65536, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string file = server.dir.file("out");
  std::ofstream(file, std::ios::binary) << data;
  auto client = Client::unix_socket(server.socket_path);
  const auto t = client.run("dd if=" + file + " bs=65536 count=1 2>/dev/null");
  expect_well_formed(t);
  auto sizes = std::vector<std::size_t>(64, 1024);
  sizes.push_back(0);
  EXPECT_EQ(t.stdout_sizes(), sizes);
  EXPECT_EQ(t.stdout_text(), data);
  EXPECT_TRUE(server.process.wait_for_log("INFO Thread finished thread_id=0"));
  EXPECT_EQ(count(server.process.log(), "DEBUG read data from stdout thread_id=0 data=1024\n"),
            64u);
}

// The quiet timer is the behaviour under test, so its 500 ms run for real; the holder keeps
// the pipes until the test lets it go, so the session can end by the timer alone however
// long a loaded machine stalls the server.
TEST(Session, BackgroundHolderOfThePipesEndsByTheQuietTimer) {
  UnixServer server;
  const std::string go = server.dir.file("go");
  const Release release{go};
  auto client = Client::unix_socket(server.socket_path);
  const auto t = client.run("(while [ ! -e " + go + " ]; do sleep 0.01; done) & echo started");
  expect_well_formed(t, false);
  EXPECT_EQ(t.stdout_text(), "started\n");
  EXPECT_EQ(t.exit_code(), 0);
  EXPECT_TRUE(server.process.wait_for_log(
      "WARN Child exited but still waiting for stdout and stderr thread_id=0"));
  EXPECT_TRUE(server.process.wait_for_log("DEBUG Child exited thread_id=0"));
}

struct BadStartCase {
  std::string name;
  std::vector<std::uint8_t> first_bytes;  // what the client writes before closing
  std::string panic;                      // the report logged with "Thread panicked"
  bool logs_read_error;                   // whether ERROR "Failed to read command" comes first
};

void PrintTo(const BadStartCase& c, std::ostream* os) { *os << c.name; }

class BadStart : public ::testing::TestWithParam<BadStartCase> {};

TEST_P(BadStart, ClosesWithoutReplyAndServesOthers) {
  const auto& c = GetParam();
  UnixServer server;
  {
    auto client = Client::unix_socket(server.socket_path);
    if (!c.first_bytes.empty()) {
      client.send_raw(c.first_bytes);
      client.shutdown_send();
      const auto t = client.finish();
      EXPECT_EQ(t.end, Transcript::End::end_of_stream);
      EXPECT_TRUE(t.messages.empty());
    }
  }
  EXPECT_TRUE(server.process.wait_for_log("INFO Connection closed thread_id=0"));
  const std::string log = server.process.log();
  EXPECT_EQ(log.find("ERROR Failed to read command\n") != std::string::npos, c.logs_read_error)
      << log;
  EXPECT_NE(log.find("ERROR Thread panicked thread_id=0 e=\"" + c.panic + "\"\n"),
            std::string::npos)
      << log;

  auto next = Client::unix_socket(server.socket_path);
  const auto t = next.run("echo next");
  EXPECT_EQ(t.stdout_text(), "next\n");
  EXPECT_TRUE(server.process.wait_for_log("INFO Thread finished thread_id=1"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStart,
                         ::testing::Values(
                             // The frame of Stdin([120]).
                             BadStartCase{"first_message_stdin",
                                          {0, 0, 0, 10, 0xA1, 0x65, 'S', 't', 'd', 'i', 'n', 0x81,
                                           0x18, 'x'},
                                          "Failed to read command",
                                          true},
                             BadStartCase{"closed_at_once", {}, "Failed to read command", true},
                             BadStartCase{"undecodable_frame",
                                          {0, 0, 0, 0},
                                          "Failed to read command: EOF while parsing a value",
                                          false},
                             BadStartCase{"stream_ends_inside_a_frame",
                                          {0, 0, 0, 9, 0xA1},
                                          "Failed to read command: bytes remaining on stream",
                                          false}),
                         [](const auto& info) { return info.param.name; });

TEST(Session, MessagesOtherThanStdinDuringPumpingAreDropped) {
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  client.send(protocol::Command{"cat", std::nullopt});
  client.send(protocol::Command{"rm -rf /nothing", std::nullopt});
  client.send(protocol::Exit{7});
  const auto t = client.run("ignored", std::nullopt, {"ok", ""});
  expect_well_formed(t);
  EXPECT_EQ(t.stdout_text(), "ok");
  EXPECT_EQ(t.exit_code(), 0);
  const std::string log = server.process.log();
  EXPECT_NE(log.find("WARN Unexpected event: Some(Command(\"rm -rf /nothing\", None))\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN Unexpected event: Some(Exit(7))\n"), std::string::npos);
  EXPECT_NE(log.find("WARN Unexpected event: Some(Command(\"ignored\", None))\n"),
            std::string::npos);
  EXPECT_EQ(count(log, "WARN Unexpected event: "), 3u);
  // The three dropped messages, and the child's end when the loop saw it before the outputs'.
  EXPECT_GE(count(log, "DEBUG event thread_id=0 event=None"), 3u);
}

TEST(Session, InputAfterItsEndIsDropped) {
  UnixServer server;
  const std::string go = server.dir.file("go");
  const Release release{go};
  auto client = Client::unix_socket(server.socket_path);
  // The shell stays after cat until the server has taken the late input, so that it meets a
  // closed input, not an ended child.
  client.send(
      protocol::Command{"cat; while [ ! -e " + go + " ]; do sleep 0.01; done", std::nullopt});
  client.send(protocol::Stdin{bytes("a")});
  client.send(protocol::Stdin{});
  client.send(protocol::Stdin{bytes("late")});
  ASSERT_TRUE(server.process.wait_for_log("thread_id=0 event=Stdin([108, 97, 116, 101])"))
      << server.process.log();
  std::ofstream{go};
  const auto t = client.finish();
  expect_well_formed(t);
  EXPECT_EQ(t.stdout_text(), "a");
  EXPECT_EQ(t.exit_code(), 0);
  EXPECT_TRUE(server.process.wait_for_log("INFO Thread finished thread_id=0"));
}

// A child that has closed its input takes none: what the client still sends is dropped, and
// the output and the exit status arrive as usual.
TEST(Session, InputToAChildThatClosedItIsDropped) {
  UnixServer server;
  const std::string go = server.dir.file("go");
  auto client = Client::unix_socket(server.socket_path);
  client.send(protocol::Command{
      "exec 0<&-; echo closed; while [ ! -e " + go + " ]; do sleep 0.01; done; echo done",
      std::nullopt});
  const auto first = client.receive();
  ASSERT_TRUE(first && first->is_message());
  auto* out = std::get_if<protocol::Stdout>(&first->message());
  ASSERT_TRUE(out && out->data == bytes("closed\n"));
  client.send(protocol::Stdin{bytes("abc")});
  client.send(protocol::Stdin{bytes("def")});
  client.send(protocol::Stdin{});
  ASSERT_TRUE(eventually([&] {
    const std::string log = server.process.log();
    return log.find("thread_id=0 event=Stdin([])") != std::string::npos ||
           log.find("Thread panicked") != std::string::npos;
  })) << server.process.log();
  std::ofstream{go};
  const auto t = client.finish();
  expect_well_formed(t);
  EXPECT_EQ(t.stdout_text(), "done\n");
  EXPECT_EQ(t.exit_code(), 0);
  const std::string log = server.process.log();
  EXPECT_EQ(
      count(log, "DEBUG Child closed its stdin, dropping the rest of the input thread_id=0\n"), 1u)
      << log;
  EXPECT_TRUE(server.process.wait_for_log("INFO Thread finished thread_id=0")) << log;
}

// The server ends its side after Exit and waits a bounded time for the client to end its own.
TEST(Session, ConnectionIsClosedAfterExitEvenWhenTheClientStays) {
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  const auto t = client.run("echo hi");
  expect_well_formed(t);
  EXPECT_EQ(t.exit_code(), 0);
  const auto after = client.receive();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->is_end_of_stream());
  EXPECT_TRUE(server.process.wait_for_log("INFO Connection closed thread_id=0"))
      << server.process.log();
}

TEST(Session, TwoConnectionsAtOnceEachHaveTheirOwn) {
  UnixServer server;
  auto first = Client::unix_socket(server.socket_path);
  first.send(protocol::Command{"cat", std::nullopt});
  ASSERT_TRUE(server.process.wait_for_log("command=\"cat\""));
  auto second = Client::unix_socket(server.socket_path);
  const auto t2 = second.run("echo second");
  EXPECT_EQ(t2.stdout_text(), "second\n");
  first.send(protocol::Stdin{bytes("first")});
  first.send(protocol::Stdin{});
  const auto t1 = first.finish();
  EXPECT_EQ(t1.stdout_text(), "first");
  const std::string log = server.process.log();
  EXPECT_NE(log.find("INFO Received command thread_id=0 command=\"cat\""), std::string::npos);
  EXPECT_NE(log.find("INFO Received command thread_id=1 command=\"echo second\""),
            std::string::npos);
  EXPECT_NE(log.find("INFO Accepted connection thread_id=1"), std::string::npos);
}

struct GoneCase {
  std::string name;
  std::string command;  // {marker} is replaced by a file the command writes when it ends
  std::string log_line;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ClientGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ClientGone, ChildSeesItsStreamsEndAndIsReaped) {
  const auto& c = GetParam();
  UnixServer server;
  const std::string marker = server.dir.file("marker");
  std::string command = c.command;
  command.replace(command.find("{marker}"), 8, marker);
  {
    auto client = Client::unix_socket(server.socket_path);
    client.send(protocol::Command{command, std::nullopt});
    ASSERT_TRUE(server.process.wait_for_log("INFO Received command thread_id=0"));
  }
  EXPECT_TRUE(server.process.wait_for_log("INFO Connection closed thread_id=0"))
      << server.process.log();
  EXPECT_TRUE(eventually([&] { return std::ifstream(marker).good(); }));
  if (!c.log_line.empty()) {
    EXPECT_TRUE(server.process.wait_for_log(c.log_line)) << server.process.log();
  }
  EXPECT_TRUE(eventually([&] { return zombie_children(server.process.pid()) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientGone,
                         ::testing::Values(
                             // Waiting for input: the closed standard input lets it end.
                             GoneCase{"reading_input", "cat; echo $? > {marker}",
                                      "DEBUG Exit code thread_id=0 code=0"},
                             // Writing output: the released pipe ends it with a broken pipe
                             // (whether the session first sees the client's end or a failed send).
                             GoneCase{"writing_output", "trap 'echo > {marker}' EXIT; yes", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(Session, LineWithNulIsRefusedRatherThanCut) {
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  const auto t = client.run(std::string("echo a\0; touch /tmp/never", 25));
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.stderr_text(), "Failed to spawn command: Invalid argument (os error 22)\n");
  EXPECT_EQ(t.exit_code(), -1);
}

TEST(Session, MissingShellOnThePathIsRefused) {
  UnixServer server({"-l", "2"}, "/nonexistent");
  auto client = Client::unix_socket(server.socket_path);
  const auto t = client.run("echo hi");
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.stderr_text(), "Failed to spawn command: No such file or directory (os error 2)\n");
  EXPECT_EQ(t.exit_code(), -1);
  EXPECT_TRUE(server.process.wait_for_log(
      "ERROR Failed to spawn command: Os { code: 2, kind: NotFound, message: \"No such file or "
      "directory\" } thread_id=0 command=\"echo hi\""))
      << server.process.log();
  EXPECT_TRUE(server.process.wait_for_log("INFO Thread finished thread_id=0"));
}

}  // namespace
}  // namespace quillfen::server::test
