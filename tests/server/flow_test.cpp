// Input and output moving at once: the client's input is not starved by a child whose output
// never pauses, and input the child does not take yet does not stop its output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "files.hpp"
#include "harness.hpp"

namespace quillfen::server::test {
namespace {

#ifdef QUILLFEN_SANITIZED
constexpr std::size_t large_input = 8 << 20;
#else
constexpr std::size_t large_input = 64 << 20;
#endif

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

/// The real client binary with its input from `input` and output to `output`; its status.
int run_client(const std::string& socket_path, const std::string& command, const std::string& input,
               const std::string& output) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(120);
    const std::string url = "unix://" + socket_path;
    ::execl(QUILLFEN_CLIENT_PATH, "client", url.c_str(), command.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(121);
  }
  int status = 0;
  // Many MiB through the sanitizer build, beside the other large transfers of the suite, take
  // a good part of the usual deadline on a loaded machine.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline * 4)) {
    // Stuck: a session that waits for ever must fail the test, not hang it.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Flow, InputReachesAChildWhoseOutputNeverPauses) {
  UnixServer server;
  auto client = Client::unix_socket(server.socket_path);
  ASSERT_TRUE(client.connected());
  // Two writers keep the output pipe full all the time.
  client.send(protocol::Command{"yes & a=$!; yes & b=$!; read line; echo got:$line >&2; kill $a $b",
                                std::nullopt});
  auto first = client.receive();
  ASSERT_TRUE(first && first->is_message() &&
              std::holds_alternative<protocol::Stdout>(first->message()));
  client.send(protocol::Stdin{bytes("hi\n")});
  // A starved client waits for the output to pause, which it does not: the echo never comes.
  // The output is read all along, so that a full socket cannot pause it either. Only a hang
  // is bounded, by the harness's deadline, which a loaded sanitizer build keeps by far: a
  // server that serves the client echoes within a few passes, however slow each pass.
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::size_t stdout_messages = 0;
  bool echoed = false;
  while (!echoed && std::chrono::steady_clock::now() < end) {
    auto r = client.receive();
    ASSERT_TRUE(r && r->is_message());
    if (std::holds_alternative<protocol::Stdout>(r->message())) ++stdout_messages;
    if (auto* e = std::get_if<protocol::Stderr>(&r->message())) {
      echoed = std::string(e->data.begin(), e->data.end()) == "got:hi\n";
    }
  }
  EXPECT_TRUE(echoed) << "no echo within " << stdout_messages << " Stdout messages";
  const auto t = client.finish();
  EXPECT_EQ(t.end, Transcript::End::exit) << t.error;
}

TEST(Flow, LargeInputThroughCatWithTheRealClient) {
  // Below DEBUG: the log of every chunk would cost more than the transfer.
  UnixServer server({"-l", "2"});
  const std::string input = pattern(large_input);
  std::ofstream(server.dir.file("in"), std::ios::binary) << input;
  EXPECT_EQ(run_client(server.socket_path, "cat", server.dir.file("in"), server.dir.file("out")),
            0);
  const std::string out = common::test::read_text_file(server.dir.file("out"));
  EXPECT_EQ(out.size(), input.size());
  EXPECT_TRUE(out == input) << "output differs";
}

TEST(Flow, OutputGoesOnWhileTheChildLeavesItsInputUnread) {
  UnixServer server({"-l", "2"});
  // Far more input than a pipe holds; the child reads it only once its output is done.
  std::ofstream(server.dir.file("in"), std::ios::binary) << pattern(4 << 20);
  // The client's status is the Exit it received.
  EXPECT_EQ(run_client(server.socket_path, "yes | head -c 300000; cat >/dev/null",
                       server.dir.file("in"), server.dir.file("out")),
            0);
  const std::string out = common::test::read_text_file(server.dir.file("out"));
  EXPECT_EQ(out.size(), 300000u);
  EXPECT_EQ(out.find_first_not_of("y\n"), std::string::npos);
}

}  // namespace
}  // namespace quillfen::server::test
