// The client under conditions of its surroundings: a listener whose backlog is full, fewer
// processors, limits on its threads and descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "limits.hpp"

namespace quillfen::client::test {
namespace {

using protocol::Exit;
using protocol::Protocol;
using protocol::Stdin;

/// Whether `text` holds each of `parts`, in that order.
bool holds_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

TEST(FullBacklog, RefusalAtOnceIsAFailureToConnect) {
  TempDir dir;
  const std::string path = dir.file("s.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const auto* a = reinterpret_cast<const sockaddr*>(&address);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, a, sizeof address), 0);
  // A listener that never accepts, with no room for waiting connections.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, a, sizeof address) == 0) {
      waiting.push_back(fd);
      continue;
    }
    const int e = errno;
    ::close(fd);
    full = e == EAGAIN;
    if (!full) ADD_FAILURE() << "connect: " << std::strerror(e);
    if (!full) break;
  }
  if (full) {
    const auto result = run_client({"unix://" + path, "true"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(holds_in_order(result.err, {"0: ", "Failed to connect to unix socket", "1: ",
                                            "Resource temporarily unavailable (os error 11)"}))
        << result.err;
  }
  for (const int fd : waiting) ::close(fd);
  ::close(listener);
  if (!full) GTEST_SKIP() << "this system does not refuse a connect to a full backlog at once";
}

/// The processors of the test's own affinity set.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

/// The threads of a client that runs on `cpus` and is in the middle of an exchange: it has
/// sent its first input and waits for more, and for the server's answer.
std::size_t threads_in_exchange(const std::vector<int>& cpus) {
  std::string list;
  for (const int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  TempDir dir;
  auto listener = Listener::unix_socket(dir.file("s.sock"));
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return 0;
  ClientOptions o;
  o.input = Input::descriptor(input[0]);
  o.wrapper = {"/usr/bin/taskset", "-c", list};
  ClientProcess client(dir, {"unix://" + dir.file("s.sock"), "cat"}, o);
  ::close(input[0]);
  Peer peer = listener.accept();
  std::size_t threads = 0;
  if (peer.read_message() && ::write(input[1], "x", 1) == 1 &&
      peer.read_message() == Protocol(Stdin{{'x'}})) {
    threads = thread_count(client.pid());
  }
  peer.send(Exit{0});
  ::close(input[1]);
  EXPECT_EQ(client.wait().status, 0);
  return threads;
}

// The workers serve tasks that modules start; an exchange over a local socket starts none, so
// it makes no worker, however many processors it may run on.
TEST(Processors, DirectExchangeStartsNoWorker) {
  const auto cpus = allowed_processors();
  if (cpus.size() < 2) GTEST_SKIP() << "the test runs on one processor only";
  const std::size_t on_one = threads_in_exchange({cpus.front()});
  const std::size_t on_all = threads_in_exchange(cpus);
  ASSERT_GT(on_one, 0u);
  EXPECT_EQ(on_all, on_one) << on_one << " threads on one processor, " << on_all << " on "
                            << cpus.size();
}

using common::test::Limit;
using common::test::LimitCase;

/// The leak check of a sanitizer build stops the world at exit from a thread of its own, which
/// a limit on threads refuses; what such a run shows is the client's own use of threads.
constexpr const char* no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

/// Runs the client under `value` of the limit against a socket that is not there, and names
/// how the run ended: once the client runs, it reports the missing socket.
std::string run_under(const Limit& limit, unsigned value, std::string& seen) {
  TempDir dir;
  ClientOptions o;
  o.wrapper = common::test::under_limit(limit, value);
  if (limit.unprivileged) {
    o.binary = common::test::copy_executable(client_binary(), dir.file("client"));
    o.env.push_back(no_leak_check);
  }
  ClientProcess client(dir, {"unix://" + dir.file("missing.sock"), "true"}, o);
  const auto result = client.wait();
  seen = "status " + std::to_string(result.status) + ": " + result.err;
  if (result.status == 127 &&
      result.err.find("error while loading shared libraries") != std::string::npos) {
    return common::test::not_loaded;
  }
  if (result.status == 128 + SIGABRT &&
      result.err.find("Failed building the Runtime: " + limit.refusal) != std::string::npos) {
    return "runtime_refused";
  }
  if (result.status != 1) return common::test::other;
  if (holds_in_order(result.err, {"Failed to connect to unix socket", limit.refusal})) {
    return "connect_refused";
  }
  if (holds_in_order(result.err, {"Failed to connect to unix socket",
                                  "No such file or directory (os error 2)"})) {
    return "runs";
  }
  return common::test::other;
}

class UnderLimit : public testing::TestWithParam<LimitCase> {};

// From the lowest limit up, each step fails in turn, in its own way and in order, until the
// client runs: never a hang, never another kind of failure.
TEST_P(UnderLimit, EachStepFailsAsItsOwnUntilTheClientRuns) {
  const auto& c = GetParam();
  if (const auto why = common::test::why_not_scanned(c.limit)) GTEST_SKIP() << *why;
  const auto scan = common::test::scan_limits(
      [&](unsigned value, std::string& seen) { return run_under(c.limit, value, seen); }, "runs");
  ASSERT_EQ(scan.failure, "");
  EXPECT_EQ(scan.steps, c.steps) << scan.trail;
  // The limits at which each step failed, for the record.
  RecordProperty("outcomes", scan.trail);
}

// A run through a local socket needs no thread but the main one, so no thread limit stops it.
const LimitCase limit_cases[] = {
    {"threads", common::test::process_limit, {"runs"}},
    {"descriptors", common::test::descriptor_limit, {"runtime_refused", "connect_refused", "runs"}},
};
INSTANTIATE_TEST_SUITE_P(Client, UnderLimit, testing::ValuesIn(limit_cases),
                         [](const auto& info) { return info.param.name; });

// With no thread to spare for blocking work, the name is resolved on the main thread, and the
// run goes on to the connection, which nothing here accepts.
TEST(NoThreadToSpare, NameIsStillResolved) {
  if (const auto why = common::test::why_not_scanned(common::test::process_limit)) {
    GTEST_SKIP() << *why;
  }
  // A bound port that does not listen refuses every connection.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* a = reinterpret_cast<sockaddr*>(&address);
  ASSERT_EQ(::bind(bound, a, sizeof address), 0);
  ASSERT_EQ(::getsockname(bound, a, &length), 0);
  TempDir dir;
  ClientOptions o;
  o.wrapper = common::test::under_limit(common::test::process_limit, 1);
  o.binary = common::test::copy_executable(client_binary(), dir.file("client"));
  o.env.push_back(no_leak_check);
  ClientProcess client(dir, {"tcp://localhost:" + std::to_string(ntohs(address.sin_port)), "true"},
                       o);
  const auto result = client.wait();
  ::close(bound);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(holds_in_order(
      result.err, {"Failed to connect to tcp socket", "Connection refused (os error 111)"}))
      << result.err;
}

}  // namespace
}  // namespace quillfen::client::test
