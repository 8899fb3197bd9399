// The client shares its standard descriptors' open file descriptions with whoever started it:
// a shell's pipe, a terminal whose one description is 0, 1 and 2 at once. Their file status
// flags (O_NONBLOCK above all) must be the same after the client as before it, on every road
// out, or the next program to read or write them fails with EAGAIN.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "poll_until.hpp"
#include "process.hpp"
#include "support/pipe.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::client::test {
namespace {

using common::test::Child;
using common::test::Command;
using common::test::Input;
using common::test::Output;
using support::UniqueFd;

enum class InputKind { pipe, fifo, regular_file, dev_null, terminal, socket };
enum class Road { exit, error_report, sigint, sigterm };

const char* name_of(InputKind kind) {
  switch (kind) {
    case InputKind::pipe:
      return "pipe";
    case InputKind::fifo:
      return "fifo";
    case InputKind::regular_file:
      return "regular_file";
    case InputKind::dev_null:
      return "dev_null";
    case InputKind::terminal:
      return "terminal";
    case InputKind::socket:
      return "socket";
  }
  return "";
}

const char* name_of(Road road) {
  switch (road) {
    case Road::exit:
      return "exit";
    case Road::error_report:
      return "error_report";
    case Road::sigint:
      return "sigint";
    case Road::sigterm:
      return "sigterm";
  }
  return "";
}

// The client's three descriptors, as the test holds copies of them (a copy shares the
// description, and so its flags), and the test's own ends: where it feeds input and reads
// output.
struct Stdio {
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  UniqueFd feed;  // none for a regular file or /dev/null
  UniqueFd output;
  UniqueFd error_output;
  bool terminal = false;

  int client_out() const { return terminal ? in.get() : out.get(); }
  int client_err() const { return terminal ? in.get() : err.get(); }

  std::array<int, 3> flags() const {
    return {::fcntl(in.get(), F_GETFL), ::fcntl(client_out(), F_GETFL),
            ::fcntl(client_err(), F_GETFL)};
  }

  void feed_text(const std::string& text) {
    if (!feed) return;
    ASSERT_EQ(::write(feed.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The end of input: the writer gone, or a terminal's end-of-file character.
  void end_input() {
    if (terminal) return feed_text("\x04");
    feed.reset();
  }
};

Stdio make_stdio(InputKind kind, const TempDir& dir) {
  Stdio stdio;
  switch (kind) {
    case InputKind::pipe: {
      auto pipe = support::make_pipe();
      EXPECT_TRUE(pipe);
      stdio.in = std::move(pipe->read);
      stdio.feed = std::move(pipe->write);
      break;
    }
    case InputKind::fifo: {
      const std::string path = dir.file("input-fifo");
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
      // Opened without waiting for a writer, then back to the blocking mode a shell gives.
      stdio.in.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      stdio.feed.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ::fcntl(stdio.in.get(), F_SETFL, ::fcntl(stdio.in.get(), F_GETFL) & ~O_NONBLOCK);
      break;
    }
    case InputKind::regular_file: {
      write_file(dir.file("input-file"), {'h', 'e', 'l', 'l', 'o', '\n'});
      stdio.in.reset(::open(dir.file("input-file").c_str(), O_RDONLY | O_CLOEXEC));
      break;
    }
    case InputKind::dev_null:
      stdio.in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      break;
    case InputKind::terminal: {
      stdio.terminal = true;
      stdio.feed.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      EXPECT_TRUE(stdio.feed) << std::strerror(errno);
      EXPECT_EQ(::grantpt(stdio.feed.get()), 0);
      EXPECT_EQ(::unlockpt(stdio.feed.get()), 0);
      stdio.in.reset(::open(::ptsname(stdio.feed.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
      termios mode{};
      ::tcgetattr(stdio.in.get(), &mode);
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(stdio.in.get(), TCSANOW, &mode);
      stdio.output.reset(::dup(stdio.feed.get()));
      break;
    }
    case InputKind::socket: {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      stdio.in.reset(fds[0]);
      stdio.feed.reset(fds[1]);
      break;
    }
  }
  EXPECT_TRUE(stdio.in) << std::strerror(errno);
  if (!stdio.terminal) {
    auto out = support::make_pipe();
    auto err = support::make_pipe();
    EXPECT_TRUE(out && err);
    stdio.output = std::move(out->read);
    stdio.out = std::move(out->write);
    stdio.error_output = std::move(err->read);
    stdio.err = std::move(err->write);
  }
  return stdio;
}

// Reads `fd` until `text` has come, bounded; what came, which holds it unless time ran out.
std::string read_until(int fd, std::string& seen, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + hang_limit;
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return seen;
}

// What is left to read in `fd` now that its writers are gone or done.
void read_rest(int fd, std::string& seen) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
}

// Waits until a child of `parent` runs `program` and sleeps (in a read, here), or `parent`
// has ended; whether it got there.
bool wait_for_sleeping_child(Child& parent, const std::string& program) {
  const std::string pid = std::to_string(parent.pid());
  const std::string children_path = "/proc/" + pid + "/task/" + pid + "/children";
  bool sleeping = false;
  common::test::poll_until(
      [&] {
        if (parent.poll()) return true;
        std::istringstream children(read_text_file(children_path));
        for (std::string child; children >> child;) {
          if (read_text_file("/proc/" + child + "/comm") != program + "\n") continue;
          const std::string stat = read_text_file("/proc/" + child + "/stat");
          const auto state = stat.rfind(')');
          sleeping = state != std::string::npos && stat.compare(state, 3, ") S") == 0;
          if (sleeping) return true;
        }
        return false;
      },
      hang_limit);
  return sleeping;
}

class StdioFlags : public testing::TestWithParam<std::tuple<InputKind, Road>> {};

TEST_P(StdioFlags, AreTheSameAfterTheClient) {
  const auto [kind, road] = GetParam();
  TempDir dir;
  Stdio stdio = make_stdio(kind, dir);
  const std::string url = "unix://" + dir.file("q.sock");
  // A command that waits where the test says: reading its input to the end, or opening a FIFO
  // that the test opens only once the client has gone.
  const std::string hold = dir.file("hold");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0666), 0);
  std::optional<ListeningServer> server;
  std::optional<Listener> listener;
  std::string command = "echo started; cat; echo done";
  if (road == Road::sigint || road == Road::sigterm) command = "echo started; : <" + hold;
  if (road == Road::error_report) {
    listener.emplace(Listener::unix_socket(dir.file("q.sock")));
  } else {
    server.emplace(url);
    if (!server->ready()) GTEST_SKIP() << "the server did not start";
  }

  const auto before = stdio.flags();
  Command run({client_binary(), url, command});
  run.env = common::test::environment_with({"NO_COLOR=1"});
  run.input = Input::descriptor(stdio.in.get());
  run.output = Output::descriptor(stdio.client_out());
  run.error = Output::descriptor(stdio.client_err());
  std::optional<Child> client(std::in_place, run);

  std::string out;
  std::optional<Peer> peer;
  if (listener) {
    peer.emplace(listener->accept());
    ASSERT_TRUE(peer->read_message());
    peer->send(protocol::Stdout{{'s', 't', 'a', 'r', 't', 'e', 'd', '\n'}});
  }
  // Once its output has come, the client has begun to wait for its input.
  read_until(stdio.output.get(), out, "started");
  ASSERT_NE(out.find("started"), std::string::npos) << out;

  int expected_status = 0;
  switch (road) {
    case Road::exit:
      stdio.feed_text("hello\n");
      stdio.end_input();
      break;
    case Road::error_report:
      peer->close();
      expected_status = 1;
      break;
    case Road::sigint:
      client->signal(SIGINT);
      expected_status = 128 + SIGINT;
      break;
    case Road::sigterm:
      client->signal(SIGTERM);
      expected_status = 128 + SIGTERM;
      break;
  }
  const auto finished = client->wait(hang_limit);
  client.reset();
  // The held command may go now.
  UniqueFd(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_FALSE(finished.timed_out);
  EXPECT_EQ(finished.status(), expected_status);
  EXPECT_EQ(stdio.flags(), before) << "flags of 0, 1 and 2 changed";

  read_rest(stdio.output.get(), out);
  if (road == Road::exit) {
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    if (kind != InputKind::dev_null) {
      EXPECT_NE(out.find("hello"), std::string::npos) << out;
    }
  }
  if (road == Road::error_report && stdio.error_output) {
    std::string err;
    read_rest(stdio.error_output.get(), err);
    EXPECT_NE(err.find("Error:"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Client, StdioFlags,
    testing::Combine(testing::Values(InputKind::pipe, InputKind::fifo, InputKind::regular_file,
                                     InputKind::dev_null, InputKind::terminal, InputKind::socket),
                     testing::Values(Road::exit, Road::error_report, Road::sigint, Road::sigterm)),
    [](const auto& info) {
      return std::string(name_of(std::get<0>(info.param))) + "_" + name_of(std::get<1>(info.param));
    });

// A usage error ends the client before it looks at its input: the flags stay too.
TEST(StdioFlags, AreTheSameAfterAUsageError) {
  TempDir dir;
  Stdio stdio = make_stdio(InputKind::terminal, dir);
  const auto before = stdio.flags();
  Command run({client_binary(), "--no-such-option"});
  run.input = Input::descriptor(stdio.in.get());
  run.output = Output::descriptor(stdio.in.get());
  run.error = Output::descriptor(stdio.in.get());
  const auto finished = common::test::run(run, hang_limit);
  EXPECT_EQ(finished.status(), 2);
  EXPECT_EQ(stdio.flags(), before);
}

// The shell goes on reading the input the client shared with it: a later `cat` must find
// its input still blocking, and wait for the line written only after the client has gone.
TEST(StdioFlags, TheNextProgramReadsTheSharedInput) {
  TempDir dir;
  const std::string url = "unix://" + dir.file("q.sock");
  ListeningServer server(url);
  if (!server.ready()) GTEST_SKIP() << "the server did not start";
  Stdio stdio = make_stdio(InputKind::pipe, dir);
  Command shell(
      {"/bin/sh", "-c", "{ \"$0\" \"$1\" true; echo after; cat; }", client_binary(), url});
  shell.env = common::test::environment_with({"NO_COLOR=1"});
  shell.input = Input::descriptor(stdio.in.get());
  shell.output = Output::descriptor(stdio.out.get());
  shell.error = Output::descriptor(stdio.err.get());
  Child child(shell);
  stdio.out.reset();
  stdio.err.reset();
  std::string out;
  read_until(stdio.output.get(), out, "after\n");
  ASSERT_EQ(out, "after\n");
  // The line comes only once cat waits for it: on input left non-blocking, cat would not wait
  // but fail.
  if (wait_for_sleeping_child(child, "cat")) stdio.feed_text("later\n");
  stdio.end_input();
  const auto finished = child.wait(hang_limit);
  read_rest(stdio.output.get(), out);
  std::string err;
  read_rest(stdio.error_output.get(), err);
  EXPECT_EQ(finished.status(), 0) << err;
  EXPECT_EQ(out, "after\nlater\n");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace quillfen::client::test
