#include "bin/server/session.hpp"

#include <sys/wait.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <variant>

#include "bin/server/pump.hpp"
#include "bin/server/runner.hpp"
#include "protocol/message_stream.hpp"
#include "support/log.hpp"

namespace quillfen::server {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace log = support::log;
using support::Report;
using support::Result;

std::int32_t exit_code_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

namespace {

template <class Writer>
asio::awaitable<Result<void>> send(Writer& writer, protocol::Protocol message,
                                   const char* context) {
  auto sent = co_await writer.send_message(std::move(message));
  if (!sent) co_return Unexpected(to_report(sent.error()).context(context));
  co_return Result<void>{};
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

/// How long, and how much, a client that is done with may still send before it is cut off.
constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 16 << 20;

template <class Socket>
asio::awaitable<void> discard_input(Socket& socket) {
  // Cancelled when the time is up: the read then ends with a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<std::uint8_t, 4096> sink;
  for (std::size_t taken = 0; taken < linger_bytes;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    taken += n;
  }
}

asio::awaitable<void> linger_timeout(asio::steady_timer& timer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

/// Ends the connection without a reset: a socket closed with input still unread resets the
/// connection, and the client's system then drops what it has not read yet, Exit included. So
/// the sending side is shut down first, and what the client still sends (input that nobody
/// reads any more) is read and dropped until the client closes its side, within a bound of
/// time and bytes. The client does not wait for any of this: it ends on Exit.
template <class Socket>
asio::awaitable<void> close_gracefully(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, linger_time);
  co_await (discard_input(socket) || linger_timeout(timer));
  socket.close(ignored);
}

/// The first message, which must be a Command.
template <class Reader>
asio::awaitable<Result<protocol::Command>> read_command(Reader& reader) {
  auto first = co_await reader.next_message();
  if (first.is_error()) {
    co_return Unexpected(to_report(first.error()).context("Failed to read command"));
  }
  auto* command = first.is_message() ? std::get_if<protocol::Command>(&first.message()) : nullptr;
  if (command == nullptr) {
    log::error("Failed to read command");
    co_return support::fail("Failed to read command");
  }
  co_return std::move(*command);
}

/// Tells the client why its command did not start, and its exit code.
template <class Writer>
asio::awaitable<Result<void>> send_refusal(Writer& writer, const Refused& refused) {
  // Messages are built as named values first: g++ 12 destroys a converted temporary
  // argument of a coroutine twice.
  protocol::Protocol reason = protocol::Stderr{bytes_of(refused.text)};
  QUILLFEN_CO_TRY_VOID(co_await send(writer, std::move(reason), "Failed to send to stream"));
  protocol::Protocol refused_exit = protocol::Exit{-1};
  QUILLFEN_CO_TRY_VOID(co_await send(writer, std::move(refused_exit), "Failed to send exit code"));
  co_return Result<void>{};
}

/// Pumps the streams until the pump loop ends.
template <class Socket>
asio::awaitable<Result<void>> pump_to_end(Pump<Socket>& pump) {
  QUILLFEN_CO_TRY(const PumpEnd end, co_await pump.run());
  // A client that has gone will not read anything more nor send input: let the child see
  // that, rather than wait for a child that may be blocked on a full pipe or on its input.
  if (end == PumpEnd::client_gone) pump.release_pipes();
  co_return Result<void>{};
}

/// Logs how the command ended and sends its exit code.
template <class Writer>
asio::awaitable<Result<void>> send_exit(Writer& writer, int wait_status, const std::string& command,
                                        std::int32_t thread_id) {
  const std::int32_t code = exit_code_of(wait_status);
  if (WIFEXITED(wait_status) && code == 0) {
    log::debug("Exit code", {{"thread_id", thread_id}, {"code", code}});
  } else if (WIFEXITED(wait_status)) {
    log::warn("Non 0 exit code", {{"thread_id", thread_id}, {"command", command}, {"code", code}});
  } else {
    log::warn("No exit code", {{"thread_id", thread_id}, {"command", command}});
  }
  protocol::Protocol exit = protocol::Exit{code};
  QUILLFEN_CO_TRY_VOID(co_await send(writer, std::move(exit), "Failed to send exit code"));
  co_return Result<void>{};
}

}  // namespace

template <class Socket>
asio::awaitable<Result<void>> serve_connection(Socket& socket, std::int32_t thread_id,
                                               support::BlockingPool& blocking) {
  // Large reads: the client's input comes in messages of at most 1024 bytes, and what one
  // read finds is handled before the next.
  protocol::MessageReader<Socket> reader(socket, 64 * 1024);
  SendNow<Socket> send_now(socket);
  protocol::MessageWriter<SendNow<Socket>> writer(send_now);

  QUILLFEN_CO_TRY(const protocol::Command command, co_await read_command(reader));
  log::info("Received command", {{"thread_id", thread_id}, {"command", command.command}});

  auto outcome = co_await spawn_command(blocking, command.command, command.user, thread_id);
  if (auto* refused = std::get_if<Refused>(&outcome))
    co_return co_await send_refusal(writer, *refused);
  auto& started = std::get<Started>(outcome);
  // The command runs already: a runtime that will not watch its end fails the session, and the
  // reaper still reaps the child.
  if (const auto unwatched = started.child.watch_error()) {
    co_return Unexpected(Report::from_error_code(unwatched).context("Failed to wait for child"));
  }
  Pump<Socket> pump(socket, reader, writer, started.child, thread_id,
                    std::move(started.stdin_write), std::move(started.stdout_read),
                    std::move(started.stderr_read));
  QUILLFEN_CO_TRY_VOID(co_await pump_to_end(pump));

  auto status = co_await started.child.wait();
  if (!status) {
    co_return Unexpected(
        Report::from_error_code(status.error()).context("Failed to wait for child"));
  }
  co_return co_await send_exit(writer, *status, command.command, thread_id);
}

template <class Socket>
asio::awaitable<void> connection_task(Socket socket, std::int32_t thread_id,
                                      support::BlockingPool& blocking) {
  auto result = co_await serve_connection(socket, thread_id, blocking);
  if (!result) {
    log::error("Thread panicked", {{"thread_id", thread_id}, {"e", result.error()}});
  } else {
    log::info("Thread finished", {{"thread_id", thread_id}});
  }
  co_await close_gracefully(socket);
  log::info("Connection closed", {{"thread_id", thread_id}});
}

template asio::awaitable<void> connection_task(UnixSocket, std::int32_t, support::BlockingPool&);
template asio::awaitable<void> connection_task(TcpSocket, std::int32_t, support::BlockingPool&);
template asio::awaitable<Result<void>> serve_connection(UnixSocket&, std::int32_t,
                                                        support::BlockingPool&);
template asio::awaitable<Result<void>> serve_connection(TcpSocket&, std::int32_t,
                                                        support::BlockingPool&);

}  // namespace quillfen::server
