// Round-trip latency of one trivial command and throughput of a large stream through cat,
// through the server with a minimal protocol client, each beside the same run of `sh -c`
// started directly.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstring>
#include <memory>

#include "harness.hpp"

extern char** environ;

namespace quillfen::server::test {
namespace {
namespace asio = boost::asio;

// 16 MiB, which at 1024 bytes per Stdin is 16384 input messages per exchange.
constexpr std::size_t stream_bytes = 16 << 20;
constexpr std::size_t chunk = 1024;  // what the client sends in one Stdin

UnixServer& server() {
  // Destroyed at exit, which ends the server.
  static UnixServer s({"-l", "0"});
  return s;
}

/// One exchange over one connection: the command, the input in chunks and the empty Stdin,
/// reading concurrently until Exit. Yields the number of output bytes.
std::size_t exchange(const std::string& command, std::size_t input_bytes) {
  // Each exchange has its own io_context and connection. The reader and the writer share the one
  // socket.
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect(asio::local::stream_protocol::endpoint(server().socket_path));
  protocol::MessageReader reader(socket);
  protocol::MessageWriter writer(socket);
  std::size_t received = 0;
  bool exited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The second field is left empty.
        protocol::Protocol c = protocol::Command{command, std::nullopt};
        co_await writer.send_message(std::move(c));
        const std::vector<std::uint8_t> block(chunk, 'x');
        // This sends whole blocks only, so the count is rounded up: 1500 bytes would send 2048 and
        // 0 bytes sends none. stream_bytes is an exact multiple of chunk.
        for (std::size_t sent = 0; sent < input_bytes; sent += chunk) {
          protocol::Protocol in = protocol::Stdin{block};
          // A failed send stops the writer early. Whether the exchange succeeds is left to the
          // reader, which must still see Exit.
          if (!co_await writer.send_message(std::move(in))) co_return;
        }
        // The empty Stdin after the data ends the input.
        protocol::Protocol end = protocol::Stdin{};
        co_await writer.send_message(std::move(end));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await reader.next_message();
          // The reader stops on anything that is not a message. Messages other than Stdout and
          // Exit are skipped.
          if (!r.is_message()) co_return;
          if (auto* o = std::get_if<protocol::Stdout>(&r.message())) received += o->data.size();
          if (std::holds_alternative<protocol::Exit>(r.message())) {
            exited = true;
            co_return;
          }
        }
      },
      asio::detached);
  // This returns when both coroutines have finished. They run interleaved on this one thread.
  io.run();
  if (!exited) throw std::runtime_error("no Exit");
  return received;
}

/// `sh -c command` started directly with pipes, fed `input_bytes` and drained; output bytes.
std::size_t direct(const char* command, std::size_t input_bytes) {
  int in[2], out[2];
  // Both pipes are close-on-exec. The child's dup2 onto 0 and 1 gives it only those two
  // descriptors.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"sh", "-c", command, nullptr};
  pid_t pid;
  ::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::vector<char> block(chunk, 'x'), sink(65536);
  std::size_t sent = 0, received = 0;
  int writer = in[1];
  // With no input, the child sees end of input at once, and poll then watches only the output.
  if (input_bytes == 0) writer = (::close(writer), -1);
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {writer, POLLOUT, 0}};
    ::poll(fds, writer >= 0 ? 2 : 1, -1);
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out[0], sink.data(), sink.size());
      // A return of 0 means every writer of the output pipe has closed it, which ends the
      // exchange.
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    if (writer >= 0 && fds[1].revents != 0) {
      // The last write is trimmed to what remains: 1500 bytes go as 1024 and then 476.
      const ssize_t n = ::write(writer, block.data(), std::min(chunk, input_bytes - sent));
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing the write end once everything is sent gives cat its end of input.
      if (sent >= input_bytes) writer = (::close(writer), -1);
    }
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return received;
}

void BM_RoundTripServer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(exchange("true", 0));
}
BENCHMARK(BM_RoundTripServer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoundTripDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(direct("true", 0));
}
BENCHMARK(BM_RoundTripDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CatServer(benchmark::State& state) {
  for (auto _ : state) {
    // cat must hand back every byte it was sent; any other count marks the run as failed.
    if (exchange("cat", stream_bytes) != stream_bytes) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes));
}
BENCHMARK(BM_CatServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatDirect(benchmark::State& state) {
  for (auto _ : state) {
    if (direct("cat", stream_bytes) != stream_bytes) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes));
}
BENCHMARK(BM_CatDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillfen::server::test

BENCHMARK_MAIN();
