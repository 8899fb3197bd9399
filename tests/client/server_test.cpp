// The client binary through the real server: commands, standard input, users and large
// transfers end to end.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quillfen::client_tests {
namespace {

// One server on a Unix socket for the whole suite: every test is its own connection.
class ThroughServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new ServerProcess(*dir_, "unix://" + dir_->file("server.sock"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!server_->ready()) GTEST_SKIP() << "the server did not start";
  }
  static std::string url() { return "unix://" + dir_->file("server.sock"); }

  static TempDir* dir_;
  static ServerProcess* server_;
};

TempDir* ThroughServer::dir_ = nullptr;
ServerProcess* ThroughServer::server_ = nullptr;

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
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTrips : public ThroughServer, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, GiveTheCommandsOutputAndStatus) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  TempDir files;
  ClientOptions options;
  std::vector<std::uint8_t> input;
  if (c.stdin_bytes == SIZE_MAX) {
    options.stdin_source = StdinSource::closed();
  } else {
    input = pattern_bytes(c.stdin_bytes, 3);
    options.stdin_source = StdinSource::from_file(files.file("input"));
    write_file(options.stdin_source.path, input);
  }
  std::vector<std::string> args = c.flags;
  args.push_back(url());
  args.insert(args.end(), c.words.begin(), c.words.end());
  ClientProcess client(files, args, options);
  const auto result = client.wait();
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.out == "=stdin") {
    EXPECT_TRUE(result.out == std::string(input.begin(), input.end())) << "output differs";
  } else {
    EXPECT_EQ(result.out, c.out);
  }
  EXPECT_EQ(result.err, c.err);
}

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

TEST_F(ThroughServer, CommandEndsWhileStdinNeverEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TempDir files;
  ClientOptions options;
  options.stdin_source = StdinSource::from_fd(fds[0]);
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
constexpr std::size_t large_transfer = 64 << 20;
#endif

TEST_F(ThroughServer, LargeTransferThroughCatArrivesByteForByte) {
  TempDir files;
  const auto input = pattern_bytes(large_transfer, 11);
  ClientOptions options;
  options.stdin_source = StdinSource::from_file(files.file("input"));
  write_file(options.stdin_source.path, input);
  ClientProcess client(files, {url(), "cat"}, options);
  const auto result = client.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_TRUE(result.out == std::string(input.begin(), input.end())) << "output differs";
}

TEST(ThroughTcpServer, RunsTheCommand) {
  std::uint16_t port;
  {
    auto probe = Listener::tcp("127.0.0.1");
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  TempDir dir;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  ServerProcess server(dir, url);
  if (!server.ready()) GTEST_SKIP() << "the port was taken before the server bound it";
  ClientProcess client(dir, {url, "echo over tcp; exit 5"});
  const auto result = client.wait();
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_EQ(result.out, "over tcp\n");
}

}  // namespace
}  // namespace quillfen::client_tests
