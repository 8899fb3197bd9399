// The client through a real OpenSSH jump host (sshd on 127.0.0.1) to a real server on a Unix
// socket, beside plain ssh to the same sshd running the same command, in one run:
//   - the round trip of `true`;
//   - 256 MiB of random bytes through cat (input from a file, output to /dev/null).
// And the SSH transport alone, without the command protocol and the server: 256 MiB through an
// echo socket on the jump host's side through the library's channel stream (the session task
// of the ssh backends), beside ssh's cat and beside the floor: ssh_floor, the same transfer on
// libssh2 alone in one non-blocking loop. The cat rows also give the channel's rate: the bytes
// of the Stdin frames that carry the input, per second (the Stdout frames back are as many). The
// jump host's login shell (bash for root) reads its start-up files for every command that ssh runs;
// BM_LoginShellTrue measures that part alone.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_modules/backends/ssh/ssh.hpp"
#include "client_modules/mod/runtime.hpp"
#include "echo_socket.hpp"
#include "process.hpp"
#include "protocol/cbor.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace asio = boost::asio;
using quillfen::client_modules::mod::ArgsValue;
using quillfen::client_modules::mod::ByteStream;
using quillfen::client_modules::mod::ClientRuntime;
using quillfen::common::test::ClientHome;
using quillfen::common::test::SshdFixture;
using quillfen::common::test::TempDir;
using quillfen::support::Result;

constexpr std::size_t cat_bytes = 256u << 20;

/// The client under test: SSH_BENCH_CLIENT when set (for example a copy of an older build, to
/// compare before and after in one run), else the one of this build.
std::string client_path() {
  const char* chosen = ::getenv("SSH_BENCH_CLIENT");
  return chosen != nullptr && *chosen != '\0' ? chosen : QUILLFEN_CLIENT_PATH;
}

/// The exit status, or -1 for a run that was killed at its limit.
int status_of(const quillfen::common::test::Finished& done) {
  return done.timed_out ? -1 : done.status();
}

// One jump host, one server, one echo socket and one input file for the whole run.
struct Setup {
  Setup() : sshd(options()), echo(dir.file("echo.sock")) {
    if (!sshd.ready()) {
      std::fprintf(stderr, "no sshd: %s\n", sshd.failure().c_str());
      std::exit(1);
    }
    auto key = quillfen::common::test::make_ssh_key(home.ssh_file("id_ed25519"), "ed25519");
    sshd.authorize({key->public_line});
    // All three of the jump host's keys, so that a client from before the known key types
    // were offered first (SSH_BENCH_CLIENT) connects too.
    std::string known;
    for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
      known += sshd.known_hosts_name() + " " + sshd.host_key_of(type) + "\n";
    }
    home.write_known_hosts(known);
    key_path = key->private_path;

    input = dir.file("input");
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::ofstream file(input, std::ios::binary);
    for (std::size_t i = 0; i < cat_bytes / (1 << 20); ++i) {
      for (auto& word : block) word = random();
      file.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    file.close();
    // The client reads the file 1024 bytes at a time, one Stdin frame each, then the empty one.
    std::ifstream back(input, std::ios::binary);
    std::vector<std::uint8_t> chunk(1024);
    for (;;) {
      back.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<std::size_t>(back.gcount());
      channel_bytes +=
          4 + quillfen::protocol::protocol_cbor_size(
                  quillfen::protocol::Protocol(quillfen::protocol::Stdin(std::vector<std::uint8_t>(
                      chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n)))));
      if (n == 0) break;
    }

    socket = dir.file("server.sock");
    quillfen::common::test::Command server_command{
        {QUILLFEN_SERVER_PATH, "-l", "0", "unix://" + socket}};
    server_command.output = quillfen::common::test::Output::file(dir.file("server.log"));
    server_command.error = quillfen::common::test::Output::with_output();
    server.emplace(server_command);
    for (int i = 0; i < 1000 && run(jump({"true"})) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Setup() { server->stop(SIGINT, std::chrono::seconds(10)); }
  static SshdFixture::Options options() {
    SshdFixture::Options o;
    o.log_level = "INFO";
    return o;
  }

  int run(const std::vector<std::string>& argv, const std::string& in = "/dev/null") const {
    quillfen::common::test::Command command{argv};
    command.env = quillfen::common::test::environment_with({home.env(), "NO_COLOR=1"});
    command.input = quillfen::common::test::Input::file(in);
    command.output = quillfen::common::test::Output::file("/dev/null");
    command.error = quillfen::common::test::Output::file(dir.file("stderr"));
    return status_of(quillfen::common::test::run(command, std::chrono::minutes(10)));
  }
  std::vector<std::string> jump(std::vector<std::string> words) const {
    std::vector<std::string> args{client_path(), "-J", sshd.jump(), "unix://" + socket};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }
  std::vector<std::string> ssh(std::vector<std::string> words) const {
    std::vector<std::string> args{"/usr/bin/ssh",
                                  "-F",
                                  "none",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "UserKnownHostsFile=" + home.ssh_file("known_hosts"),
                                  "-i",
                                  key_path,
                                  "-p",
                                  std::to_string(sshd.port()),
                                  "root@" + sshd.address()};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }

  TempDir dir{"quillfen-bench-ssh"};
  ClientHome home;
  SshdFixture sshd;
  quillfen::common::test::EchoSocket echo;
  std::string key_path, input, socket;
  std::size_t channel_bytes = 0;
  std::optional<quillfen::common::test::Child> server;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_JumpTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().run(setup().jump({"true"})) != 0) state.SkipWithError("client failed");
  }
}

void BM_SshTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().run(setup().ssh({"true"})) != 0) state.SkipWithError("ssh failed");
  }
}

// What sshd's `bash -c true` costs beyond the SSH connection: bash reads ~/.bashrc when it
// finds SSH_CLIENT set and is no subshell (SHLVL unset), as under sshd.
void BM_LoginShellTrue(benchmark::State& state) {
  for (auto _ : state) {
    quillfen::common::test::Command command{{"/bin/bash", "-c", "true"}};
    command.env = quillfen::common::test::environment_with(
        {"HOME=/root", "SSH_CLIENT=127.0.0.1 1 22", "SHLVL"});
    command.output = quillfen::common::test::Output::file("/dev/null");
    command.error = quillfen::common::test::Output::with_output();
    if (status_of(quillfen::common::test::run(command, std::chrono::minutes(1))) != 0) {
      state.SkipWithError("bash failed");
    }
  }
}

// The payload's rate as bytes per second, the channel's beside it.
void count_cat(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_bytes));
  state.counters["channel"] =
      benchmark::Counter(static_cast<double>(setup().channel_bytes) * state.iterations(),
                         benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

void BM_JumpCat256MiB(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().run(setup().jump({"cat"}), setup().input) != 0) state.SkipWithError("failed");
  }
  count_cat(state);
}

// The same command straight to the server, without the jump host: the command protocol's own
// limit.
void BM_DirectCat256MiB(benchmark::State& state) {
  const std::vector<std::string> args{client_path(), "unix://" + setup().socket, "cat"};
  for (auto _ : state) {
    if (setup().run(args, setup().input) != 0) state.SkipWithError("failed");
  }
  count_cat(state);
}

void BM_SshCat256MiB(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().run(setup().ssh({"cat"}), setup().input) != 0) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_bytes));
}

// --- the transport alone ---------------------------------------------------------------------

asio::awaitable<bool> write_all(ByteStream& stream, std::size_t total) {
  std::vector<std::uint8_t> block(32 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(block.size(), total - sent);
    auto [ec, written] = co_await stream.async_write_some(asio::buffer(block.data(), n),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    sent += written;
  }
  auto [ec] = co_await stream.async_flush(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> read_all(ByteStream& stream, std::size_t total) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (std::size_t received = 0; received < total;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    received += n;
  }
  co_return true;
}

// Writes `bytes` (from the argument value) to the echo socket while reading them back, and
// puts the seconds that took in `seconds`: as the floor does, connecting and logging in are
// left out.
asio::awaitable<Result<void>> echo_frontend(ByteStream stream, ArgsValue args, double* seconds) {
  using namespace asio::experimental::awaitable_operators;
  const std::size_t total = args["bytes"].get<std::size_t>();
  const auto start = std::chrono::steady_clock::now();
  const auto [written, read] = co_await (write_all(stream, total) && read_all(stream, total));
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!written || !read) co_return quillfen::support::fail("the echo failed");
  co_return Result<void>();
}

void BM_JumpChannelEcho256MiB(benchmark::State& state) {
  ::setenv("HOME", setup().home.path().c_str(), 1);
  for (auto _ : state) {
    auto runtime = ClientRuntime::build();
    auto url = quillfen::support::Url::parse("unix://" + setup().dir.file("echo.sock"));
    ArgsValue args = ArgsValue::object();
    args["ssh_jump"] = setup().sshd.jump();
    args["bytes"] = cat_bytes;
    double seconds = 0;
    auto frontend = [&seconds](ByteStream stream, ArgsValue value) {
      return echo_frontend(std::move(stream), std::move(value), &seconds);
    };
    auto done = (*runtime)->block_on(
        quillfen::client_modules::backends::ssh::connect_ssh_unix(*url, args, frontend));
    if (!done) {
      state.SkipWithError(done.error().joined().c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_bytes));
}

// The floor's transfer alone, as it times it: connecting and logging in are left out.
void BM_FloorChannelEcho256MiB(benchmark::State& state) {
  for (auto _ : state) {
    quillfen::common::test::Command command{
        {QUILLFEN_SSH_FLOOR_PATH, setup().sshd.address(), std::to_string(setup().sshd.port()),
         "root", setup().key_path, setup().dir.file("echo.sock"), std::to_string(cat_bytes)}};
    command.output = quillfen::common::test::Output::file(setup().dir.file("floor.out"));
    command.error = quillfen::common::test::Output::with_output();
    const auto done = quillfen::common::test::run(command, std::chrono::minutes(10));
    std::ifstream out(setup().dir.file("floor.out"));
    double seconds = 0;
    if (status_of(done) != 0 || !(out >> seconds)) {
      state.SkipWithError("ssh_floor failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_bytes));
}

BENCHMARK(BM_JumpTrue)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SshTrue)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_LoginShellTrue)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_JumpCat256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DirectCat256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SshCat256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_JumpChannelEcho256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FloorChannelEcho256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

// The jump host, the server and the input file are set up before any benchmark is timed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
