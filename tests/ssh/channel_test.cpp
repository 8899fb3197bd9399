// The SSH backends driven from the library with frontends of the test's own, through a real
// OpenSSH jump host to a real server running cat: one read and one write pending at once,
// reads and sends cancelled at any moment, the end of the channel, and the disconnect after a
// frontend that succeeded (and none after one that failed), as the jump host saw them.
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_modules/backends/ssh/ssh.hpp"
#include "client_modules/mod/runtime.hpp"
#include "echo_socket.hpp"
#include "jump_host.hpp"
#include "peer_process.hpp"
#include "protocol/message_stream.hpp"

namespace quillfen::ssh::test {
namespace {

namespace asio = boost::asio;
using client_modules::mod::ArgsValue;
using client_modules::mod::ByteStream;
using client_modules::mod::ClientRuntime;
using client_modules::mod::Frontend;
using protocol::Received;
using support::fail;
using support::Result;
using Reader = protocol::MessageReader<ByteStream>;
using Writer = protocol::MessageWriter<ByteStream>;

constexpr std::size_t chunk = 1024;

// Reads messages until Exit; the Stdout bytes go to `out`. Then the stream must end.
asio::awaitable<Result<void>> read_to_exit(Reader& reader, std::vector<std::uint8_t>& out) {
  for (;;) {
    Received received = co_await reader.next_message();
    if (!received.is_message()) co_return fail("the stream ended or failed before Exit");
    if (auto* data = std::get_if<protocol::Stdout>(&received.message())) {
      out.insert(out.end(), data->data.begin(), data->data.end());
    }
    if (std::holds_alternative<protocol::Exit>(received.message())) break;
  }
  Received after = co_await reader.next_message();
  if (!after.is_end_of_stream()) co_return fail("the channel did not end after Exit");
  co_return Result<void>();
}

asio::awaitable<protocol::SendResult> send_input(Writer& writer,
                                                 const std::vector<std::uint8_t>& input) {
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const auto end =
        input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + chunk));
    auto sent = co_await writer.send_message(protocol::Stdin(
        std::vector<std::uint8_t>(input.begin() + static_cast<std::ptrdiff_t>(at), end)));
    if (!sent) co_return sent;
  }
  co_return co_await writer.send_message(protocol::Stdin(std::vector<std::uint8_t>()));
}

// Sends 4 MiB to cat while reading its output back: a read and a write are pending on the
// channel together most of the time, and both windows fill.
asio::awaitable<Result<void>> cat_both_ways(ByteStream stream, ArgsValue) {
  Reader reader(stream);
  Writer writer(stream);
  if (!co_await writer.send_message(protocol::Command("cat", std::nullopt))) {
    co_return fail("Command not sent");
  }
  const auto input = client::test::pattern_bytes(4 << 20, 5);
  std::optional<protocol::SendResult> sent;
  asio::co_spawn(co_await asio::this_coro::executor, send_input(writer, input),
                 [&sent](std::exception_ptr, protocol::SendResult result) { sent = result; });
  std::vector<std::uint8_t> out;
  auto read = co_await read_to_exit(reader, out);
  if (!read) co_return read;
  if (!sent || !*sent) co_return fail("the input was not sent");
  if (out != input) co_return fail("the output differs from the input");
  co_return Result<void>();
}

// The same, with every read and send raced against a timer that fires at once, so that many
// of them are cancelled while under way; nothing may be lost or doubled.
asio::awaitable<Result<void>> cat_with_cancellations(ByteStream stream, ArgsValue) {
  using namespace asio::experimental::awaitable_operators;
  Reader reader(stream);
  Writer writer(stream);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  int cancelled_reads = 0;
  // Nothing can arrive before the Command: these reads can only be cancelled.
  for (int i = 0; i < 20; ++i) {
    timer.expires_after(std::chrono::microseconds(0));
    auto raced = co_await (reader.next_message() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return fail("a read completed before anything was sent");
    ++cancelled_reads;
  }
  if (!co_await writer.send_message(protocol::Command("cat", std::nullopt))) {
    co_return fail("Command not sent");
  }
  const auto input = client::test::pattern_bytes(256 << 10, 9);
  std::size_t next = 0;
  bool input_ended = false;
  std::vector<std::uint8_t> out;
  for (;;) {
    if (!input_ended && writer.queued() == 0) {
      const std::size_t n = std::min(chunk, input.size() - next);
      std::vector<std::uint8_t> data(input.begin() + static_cast<std::ptrdiff_t>(next),
                                     input.begin() + static_cast<std::ptrdiff_t>(next + n));
      next += n;
      input_ended = n == 0;
      timer.expires_after(std::chrono::microseconds(0));
      // A cancelled send leaves its frame queued; flushing it goes on in later rounds.
      co_await (writer.send_message(protocol::Stdin(std::move(data))) ||
                timer.async_wait(asio::use_awaitable));
    } else if (writer.queued() > 0) {
      timer.expires_after(std::chrono::microseconds(0));
      co_await (writer.flush() || timer.async_wait(asio::use_awaitable));
    }
    timer.expires_after(std::chrono::microseconds(50));
    auto raced = co_await (reader.next_message() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      ++cancelled_reads;
      continue;
    }
    Received received = std::move(std::get<0>(raced));
    if (received.is_error() && received.error().kind == protocol::StreamErrorKind::cancelled) {
      ++cancelled_reads;
      continue;
    }
    if (!received.is_message()) co_return fail("the stream ended or failed before Exit");
    if (auto* data = std::get_if<protocol::Stdout>(&received.message())) {
      out.insert(out.end(), data->data.begin(), data->data.end());
    }
    if (std::holds_alternative<protocol::Exit>(received.message())) break;
  }
  if (cancelled_reads < 20) co_return fail("reads were not cancelled");
  if (out != input) co_return fail("the output differs from the input");
  co_return Result<void>();
}

asio::awaitable<bool> write_pattern(ByteStream& stream, const std::vector<std::uint8_t>& bytes,
                                    std::size_t chunk_size) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(chunk_size, bytes.size() - at);
    auto [ec, written] = co_await stream.async_write_some(asio::buffer(bytes.data() + at, n),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    at += written;
  }
  auto [ec] = co_await stream.async_flush(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads nothing for `pause` first, so that the channel's read buffer and window fill while the
// echo holds the writer back.
asio::awaitable<bool> read_pattern(ByteStream& stream, const std::vector<std::uint8_t>& bytes,
                                   std::size_t read_size, std::chrono::milliseconds pause) {
  if (pause.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::vector<std::uint8_t> buffer(read_size);
  for (std::size_t at = 0; at < bytes.size();) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0 || at + n > bytes.size()) co_return false;
    if (!std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
      co_return false;
    }
    at += n;
  }
  co_return true;
}

// Raw bytes to an echo socket and back, written and read in the sizes the argument value gives,
// with the read and the write pending together.
asio::awaitable<Result<void>> echo_both_ways(ByteStream stream, ArgsValue args) {
  using namespace asio::experimental::awaitable_operators;
  const auto bytes = client::test::pattern_bytes(8 << 20, 13);
  const auto [written, read] =
      co_await (write_pattern(stream, bytes, args["write_size"].get<std::size_t>()) &&
                read_pattern(stream, bytes, args["read_size"].get<std::size_t>(),
                             std::chrono::milliseconds(args["pause_ms"].get<int>())));
  if (!written) co_return fail("the bytes were not written");
  if (!read) co_return fail("the echo differs from the bytes or ended early");
  co_return Result<void>();
}

// --- writes that do not wait -------------------------------------------------------------------

/// One write_some without waiting of `text`, which the channel must take whole.
Result<void> write_now(ByteStream& stream, std::string_view text) {
  boost::system::error_code ec;
  const std::size_t n = stream.write_some(asio::buffer(text), ec);
  if (ec) return fail("the write was refused: " + ec.message());
  if (n != text.size()) return fail("the channel took " + std::to_string(n) + " bytes");
  return {};
}

/// Reads until the stream ends; what was read goes to `text`.
asio::awaitable<bool> read_to_end(ByteStream& stream, std::string& text) {
  char buffer[256];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (n == 0) co_return true;
    text.append(buffer, n);
  }
}

// A VPP peer through the jump host, answered with "quit\n" written without waiting after each
// of its lines and never flushed: it goes on only once each has arrived. Once the peer has
// ended the channel such a write fails.
asio::awaitable<Result<void>> quit_without_waiting(ByteStream stream, ArgsValue) {
  std::string seen;
  for (const std::string_view expected : {"vpp# ", "bye\n"}) {
    std::string line;
    while (line.size() < expected.size()) {
      char buffer[64];
      auto [ec, n] = co_await stream.async_read_some(
          asio::buffer(buffer, expected.size() - line.size()), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return fail("the peer's text did not come");
      line.append(buffer, n);
    }
    if (line != expected) co_return fail("the peer sent " + line);
    QUILLFEN_CO_TRY_VOID(write_now(stream, "quit\n"));
  }
  std::string rest;
  if (!co_await read_to_end(stream, rest) || !rest.empty()) {
    co_return fail("the peer did not end the channel cleanly");
  }
  boost::system::error_code ec;
  const std::size_t n = stream.write_some(asio::buffer(std::string_view("quit\n")), ec);
  if (n != 0 || ec != asio::error::broken_pipe) {
    co_return fail("after the peer's end: " + std::to_string(n) + " bytes, " + ec.message());
  }
  co_return Result<void>();
}

// While a write of the caller's is under way the channel takes nothing without waiting; once
// it has completed it takes again, and everything comes back from the echo in order.
asio::awaitable<Result<void>> no_write_now_while_writing(ByteStream stream, ArgsValue) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string first(100000, 'a');
  asio::steady_timer written(executor, asio::steady_timer::time_point::max());
  std::optional<std::size_t> taken;
  stream.async_write_some(asio::buffer(first), [&](boost::system::error_code ec, std::size_t n) {
    taken = ec ? 0 : n;
    written.cancel();
  });
  boost::system::error_code ec;
  if (stream.write_some(asio::buffer(std::string_view("b")), ec) != 0 ||
      ec != asio::error::would_block) {
    co_return fail("a write without waiting was taken while another was under way");
  }
  co_await written.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!taken || *taken == 0) co_return fail("the write failed");
  std::string sent = first.substr(0, *taken);
  // The rest, the way a writer that may not wait sends it: a part at a time, as taken.
  while (sent.size() < first.size() + 1) {
    const std::string_view rest = sent.size() < first.size()
                                      ? std::string_view(first).substr(sent.size())
                                      : std::string_view("z");
    const std::size_t n = stream.write_some(asio::buffer(rest), ec);
    if (ec && ec != asio::error::would_block) co_return fail("write: " + ec.message());
    sent.append(rest.substr(0, n));
    if (n == 0) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::string echoed;
  while (echoed.size() < sent.size()) {
    char buffer[65536];
    auto [read_error, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_error || n == 0) co_return fail("the echo ended early");
    echoed.append(buffer, n);
  }
  if (echoed != sent) co_return fail("the echo differs from what was taken");
  co_return Result<void>();
}

asio::awaitable<Result<void>> failing_frontend(ByteStream stream, ArgsValue) {
  Writer writer(stream);
  co_await writer.send_message(protocol::Command("true", std::nullopt));
  co_return fail("the frontend failed");
}

class Channels : public JumpHost {
 protected:
  void SetUp() override {
    JumpHost::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("HOME", home_.path().c_str(), 1);
  }

  // Runs the ssh-unix backend with `frontend` in a runtime of its own, as the client does, to
  // the server or to the socket at `path`.
  Result<void> run_backend(Frontend frontend, ArgsValue args = ArgsValue::object(),
                           const std::string& path = "") {
    auto runtime = ClientRuntime::build();
    if (!runtime) return Unexpected(std::move(runtime).error());
    auto url = support::Url::parse(path.empty() ? unix_url() : "unix://" + path);
    if (!url) return fail("bad URL");
    args["ssh_jump"] = sshd_.jump();
    args["command"] = ArgsValue::array();
    return (*runtime)->block_on(client_modules::backends::ssh::connect_ssh_unix(
        *url, std::move(args), std::move(frontend)));
  }

  // What sshd has logged once the session's end has reached it.
  std::string log_after_the_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = sshd_.log();
      if (log.find("Disconnected from") != std::string::npos ||
          log.find("Connection closed by") != std::string::npos) {
        return log;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "sshd did not see the session end:\n" << sshd_.log();
    return sshd_.log();
  }
};

TEST_F(Channels, CarryAReadAndAWriteAtOnceThenDisconnectWithReasonEleven) {
  const auto done = run_backend(cat_both_ways);
  ASSERT_TRUE(done) << done.error().joined();
  log_after_the_end();
  const auto disconnects = sshd_.received_disconnects();
  ASSERT_EQ(disconnects.size(), 1u) << sshd_.log();
  EXPECT_EQ(disconnects[0].reason, 11u);
  EXPECT_EQ(disconnects[0].description, "");
}

TEST_F(Channels, LoseNothingToCancelledReadsAndSends) {
  const auto done = run_backend(cat_with_cancellations);
  EXPECT_TRUE(done) << done.error().joined();
}

struct EchoCase {
  const char* name;
  std::size_t write_size;
  std::size_t read_size;
  int pause_ms = 0;
};
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class RawBytes : public Channels, public testing::WithParamInterface<EchoCase> {};

// Reads as large as the channel's read buffer (1 MiB), and larger, empty it at once; smaller
// ones leave part of it for the next read. A write larger than the send buffer (1 MiB) is taken
// in parts; a reader that comes late finds the read buffer full and the task reading on behind
// it.
TEST_P(RawBytes, GoThroughAnEchoSocketAndBackUnchanged) {
  const std::string path = files_.file("echo.sock");
  common::test::EchoSocket echo(path);
  ASSERT_TRUE(echo.ready());
  ArgsValue args = ArgsValue::object();
  args["write_size"] = GetParam().write_size;
  args["read_size"] = GetParam().read_size;
  args["pause_ms"] = GetParam().pause_ms;
  const auto done = run_backend(echo_both_ways, std::move(args), path);
  EXPECT_TRUE(done) << done.error().joined();
}

const EchoCase echo_cases[] = {
    {"reads_of_the_read_buffers_size", 32 << 10, 1 << 20},
    {"reads_larger_than_the_read_buffer", 200 << 10, 3 << 20},
    {"small_reads_and_writes", 1000, 4096},
    {"writes_larger_than_the_send_buffer", 3 << 20, 64 << 10},
    {"reads_after_the_read_buffer_filled", 64 << 10, 48 << 10, 500},
};
INSTANTIATE_TEST_SUITE_P(Ssh, RawBytes, testing::ValuesIn(echo_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channels, TakeAWriteThatDoesNotWaitAndSendItOnTheirOwn) {
  TempDir dir;
  vpp_peer::test::PeerProcess peer(
      dir, vpp_peer::test::PeerSocket::unix_socket(dir.file("cli.sock")),
      {"send vpp# ", "expect-quit", "send bye\\n", "expect-quit", "close"});
  ASSERT_FALSE(peer.url().empty());
  const auto done = run_backend(quit_without_waiting, ArgsValue::object(), dir.file("cli.sock"));
  const auto outcome = peer.wait();
  EXPECT_TRUE(done) << done.error().joined();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.received, "quit\nquit\n");
}

TEST_F(Channels, TakeNoWriteThatDoesNotWaitWhileAWriteIsUnderWay) {
  const std::string path = files_.file("echo.sock");
  common::test::EchoSocket echo(path);
  ASSERT_TRUE(echo.ready());
  const auto done = run_backend(no_write_now_while_writing, ArgsValue::object(), path);
  EXPECT_TRUE(done) << done.error().joined();
}

TEST_F(Channels, FrontendErrorReturnsUnchangedWithoutADisconnect) {
  const auto done = run_backend(failing_frontend);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), std::vector<std::string>{"the frontend failed"});
  log_after_the_end();
  EXPECT_TRUE(sshd_.received_disconnects().empty()) << sshd_.log();
}

}  // namespace
}  // namespace quillfen::ssh::test
