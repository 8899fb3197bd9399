// The client binary through the real server: commands, standard input, users and large
// transfers end to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

// posix_spawnp in Producer passes environ, so producers inherit the test's own environment.
extern char** environ;

namespace quillfen::client::test {
namespace {

// One server on a Unix socket for the whole suite: every test is its own connection.
class ThroughServer : public testing::Test {
 protected:
  // Created here and deleted in TearDownTestSuite, so one server serves every test of the suite.
  // The server is deleted before dir_, because the directory holds its socket.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new ListeningServer("unix://" + dir_->file("server.sock"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    // The constructor has already recorded why the server failed, so each test is skipped instead
    // of failing again.
    if (!server_->ready()) GTEST_SKIP() << "the server did not start";
  }
  // Must build the same URL that SetUpTestSuite started the server with.
  static std::string url() { return "unix://" + dir_->file("server.sock"); }

  static TempDir* dir_;
  static ListeningServer* server_;
};

TempDir* ThroughServer::dir_ = nullptr;
ListeningServer* ThroughServer::server_ = nullptr;

struct RoundTrip {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> words;
  std::size_t stdin_bytes;  // a file of that many pattern bytes; SIZE_MAX: closed descriptor
  int status;
  std::string out;  // "=stdin": the input itself
  std::string err;
  bool needs_root = false;
};
// Failure messages then name the case instead of dumping the struct's bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTrips : public ThroughServer, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, GiveTheCommandsOutputAndStatus) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  TempDir files;
  ClientOptions options;
  std::vector<std::uint8_t> input;
  // Only SIZE_MAX gives a closed descriptor. A count of 0 still writes an empty input file, which
  // is the empty_stdin case.
  if (c.stdin_bytes == SIZE_MAX) {
    options.input = Input::closed();
  } else {
    // Seed 3 gives the same bytes on every run, so "=stdin" cases compare against this vector.
    input = pattern_bytes(c.stdin_bytes, 3);
    options.input = Input::file(files.file("input"));
    write_file(options.input.text_or_path, input);
  }
  std::vector<std::string> args = c.flags;
  // Order is flags, URL, then command words, e.g. -u nobody:nogroup <url> id -un.
  args.push_back(url());
  args.insert(args.end(), c.words.begin(), c.words.end());
  ClientProcess client(files, args, options);
  const auto result = client.wait();
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.out == "=stdin") {
    // A boolean check, so a mismatch in large binary output is not printed in full.
    EXPECT_TRUE(result.out == std::string(input.begin(), input.end())) << "output differs";
  } else {
    EXPECT_EQ(result.out, c.out);
  }
  EXPECT_EQ(result.err, c.err);
}

// killed_by_signal expects 255 from the client when the command's shell dies by SIGKILL. In
// word_with_blanks, "a b" reaches printf as two arguments. In log_level_among_words, -l 2 after
// the URL is taken by the client, so echo prints only hi.
const RoundTrip round_trips[] = {
    {"exit_zero", {}, {"true"}, 0, 0, "", ""},
    {"exit_three", {}, {"exit", "3"}, 0, 3, "", ""},
    {"killed_by_signal", {}, {"kill -9 $$"}, 0, 255, "", ""},
    {"word_with_blanks_split_by_the_shell", {}, {"printf '%s,'", "a b"}, 0, 0, "a,b,", ""},
    {"stderr_and_status", {}, {"echo oops >&2; exit 1"}, 0, 1, "", "oops\n"},
    {"empty_stdin", {}, {"cat"}, 0, 0, "", ""},
    {"stdin_of_2500_bytes", {}, {"cat"}, 2500, 0, "=stdin", ""},
    {"closed_stdin", {}, {"cat"}, SIZE_MAX, 0, "", ""},
    {"counted_by_the_command", {}, {"wc -c"}, 100000, 0, "100000\n", ""},
    {"log_level_among_words", {}, {"echo", "-l", "2", "hi"}, 0, 0, "hi\n", ""},
    {"as_nobody", {"-u", "nobody:nogroup"}, {"id -un"}, 0, 0, "nobody\n", "", true},
    {"as_nobody_and_nogroup", {"-u", "nobody:nogroup"}, {"id -gn"}, 0, 0, "nogroup\n", "", true},
};
INSTANTIATE_TEST_SUITE_P(Client, RoundTrips, testing::ValuesIn(round_trips),
                         [](const auto& info) { return std::string(info.param.name); });

// The write end fds[1] stays open until after wait, so standard input never reaches end of file.
// The client must still finish once "echo done" exits.
TEST_F(ThroughServer, CommandEndsWhileStdinNeverEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TempDir files;
  ClientOptions options;
  options.input = Input::descriptor(fds[0]);
  ClientProcess client(files, {url(), "echo done"}, options);
  ::close(fds[0]);
  const auto result = client.wait();
  ::close(fds[1]);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "done\n");
}

// The sanitizer build is a debug build many times slower; it checks the same path with less.
#ifdef QUILLFEN_SANITIZED
constexpr std::size_t large_transfer = 8 << 20;
#else
// 64 << 20 is 64 MiB, against 8 MiB in the sanitizer build.
constexpr std::size_t large_transfer = 64 << 20;
#endif

TEST_F(ThroughServer, LargeTransferThroughCatArrivesByteForByte) {
  TempDir files;
  const auto input = pattern_bytes(large_transfer, 11);
  ClientOptions options;
  options.input = Input::file(files.file("input"));
  write_file(options.input.text_or_path, input);
  ClientProcess client(files, {url(), "cat"}, options);
  const auto result = client.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  // The size is compared on its own, so a short output reports its length without a byte dump.
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_TRUE(result.out == std::string(input.begin(), input.end())) << "output differs";
}

// --- commands that leave their input unread --------------------------------------------------

/// A command whose output is the client's standard input, through a pipe.
class Producer {
 public:
  // O_CLOEXEC keeps both pipe ends out of other children. The dup2 action gives the producer the
  // write end as standard output, and the parent closes its copy so the reader sees end of file
  // once the producer exits.
  explicit Producer(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawnp searches PATH for args[0], such as head or yes.
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawnp failed");
  }
  // SIGKILL and waitpid reap the producer whether it is still writing, as yes does, or has already
  // exited unreaped.
  ~Producer() {
    ::close(read_end_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  int read_end() const { return read_end_; }

 private:
  int read_end_ = -1;
  pid_t pid_ = -1;
};

// Each run of the sanitizer build costs many of the plain one.
#ifdef QUILLFEN_SANITIZED
constexpr int unread_input_runs = 10;
#else
constexpr int unread_input_runs = 50;
#endif

struct UnreadInputCase {
  const char* name;
  bool tcp;
  std::vector<std::string> producer;
  std::string command;
  std::string out;
  int runs;
};
void PrintTo(const UnreadInputCase& c, std::ostream* os) { *os << c.name; }

/// One server on a Unix socket and one on TCP for the whole suite.
class UnreadInput : public testing::TestWithParam<UnreadInputCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    unix_ = new ListeningServer(unix_url());
    // The server binds a port the system picks: a free one found first could be taken by
    // anyone before the server binds it.
    tcp_ = new ListeningServer("tcp://127.0.0.1:0");
    // The port the server actually bound. When the server is not ready it is 0, and the tests that
    // use it are skipped.
    tcp_url_ = "tcp://127.0.0.1:" + std::to_string(tcp_->port());
  }
  static void TearDownTestSuite() {
    delete tcp_;
    delete unix_;
    delete dir_;
  }
  static std::string unix_url() { return "unix://" + dir_->file("server.sock"); }

  static TempDir* dir_;
  static ListeningServer* unix_;
  static ListeningServer* tcp_;
  static std::string tcp_url_;
};

TempDir* UnreadInput::dir_ = nullptr;
ListeningServer* UnreadInput::unix_ = nullptr;
ListeningServer* UnreadInput::tcp_ = nullptr;
std::string UnreadInput::tcp_url_;

// The command ends without reading all its input, while the client still sends it: its output
// and its status arrive all the same.
TEST_P(UnreadInput, LosesNeitherOutputNorStatus) {
  const auto& c = GetParam();
  // Only the server this case uses has to be ready.
  if (!(c.tcp ? tcp_ : unix_)->ready()) GTEST_SKIP() << "the server did not start";
  const std::string url = c.tcp ? tcp_url_ : unix_url();
  // Losing output or status depends on timing, so each case repeats. ASSERT stops at the first bad
  // run and names it.
  for (int run = 0; run < c.runs; ++run) {
    TempDir files;
    // Each run gets a fresh producer, which is killed at the end of the iteration.
    Producer producer(c.producer);
    ClientOptions options;
    options.input = Input::descriptor(producer.read_end());
    ClientProcess client(files, {url, c.command}, options);
    const auto result = client.wait();
    ASSERT_EQ(result.status, 0) << "run " << run << ":\n" << result.err;
    ASSERT_EQ(result.out, c.out) << "run " << run;
    ASSERT_EQ(result.err, "") << "run " << run;
  }
}

// head -c 1048576 /dev/zero sends 1 MiB to echo, which reads none of it. yes sends forever to head
// -n 1, which reads one line; these endless cases run half as often.
const UnreadInputCase unread_input_cases[] = {
    {"megabyte_into_echo_unix",
     false,
     {"head", "-c", "1048576", "/dev/zero"},
     "echo hi",
     "hi\n",
     unread_input_runs},
    {"megabyte_into_echo_tcp",
     true,
     {"head", "-c", "1048576", "/dev/zero"},
     "echo hi",
     "hi\n",
     unread_input_runs},
    {"endless_into_head_unix", false, {"yes"}, "head -n 1", "y\n", unread_input_runs / 2},
    {"endless_into_head_tcp", true, {"yes"}, "head -n 1", "y\n", unread_input_runs / 2},
};
INSTANTIATE_TEST_SUITE_P(Client, UnreadInput, testing::ValuesIn(unread_input_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Port 0 lets the server choose, and server.port() reports the choice. Status 5 must come back
// over TCP unchanged.
TEST(ThroughTcpServer, RunsTheCommand) {
  TempDir dir;
  ListeningServer server("tcp://127.0.0.1:0");
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port());
  ClientProcess client(dir, {url, "echo over tcp; exit 5"});
  const auto result = client.wait();
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_EQ(result.out, "over tcp\n");
}

}  // namespace
}  // namespace quillfen::client::test
