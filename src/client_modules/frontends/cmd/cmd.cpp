#include "client_modules/frontends/cmd/cmd.hpp"

#include <chrono>
#include <memory>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_modules/frontends/cmd/stdio.hpp"
#include "protocol/message_stream.hpp"
#include "support/debug_form.hpp"
#include "support/fault.hpp"
#include "support/log.hpp"

namespace quillfen::client_modules::frontends::cmd {

namespace asio = boost::asio;
namespace log = support::log;
using mod::ByteStream;
using support::fail;
using support::Report;
using support::Result;

namespace {

constexpr int stdin_fd = 0;
constexpr int stdout_fd = 1;
constexpr int stderr_fd = 2;

// The stream and its two halves; shared with a message read that may still be under way.
struct Connection {
  explicit Connection(ByteStream s) : stream(std::move(s)), reader(stream), writer(stream) {}
  ByteStream stream;
  protocol::MessageReader<ByteStream> reader;
  protocol::MessageWriter<ByteStream> writer;
};

Report stream_report(const protocol::StreamError& error) { return Report(error.text); }

// Completed events of the pass. The completions run on the main thread and wake it.
struct PassState {
  explicit PassState(asio::any_io_executor executor) : wake(std::move(executor)) {}
  asio::steady_timer wake;
  bool stdin_in_flight = false;
  std::optional<ReadOutcome> stdin_done;
  bool message_in_flight = false;
  std::optional<protocol::Received> message_done;
  bool send_in_flight = false;
  std::optional<protocol::SendResult> send_done;
  asio::cancellation_signal cancel_message;
  asio::cancellation_signal cancel_send;

  // A chunk of input is taken only once the previous Stdin has gone out, so that they leave
  // in order and one at a time.
  bool input_ready() const { return stdin_done && !send_in_flight && !send_done && !input_refused; }
  // Set when a Stdin send failed: input takes no part any more, read or not.
  bool input_refused = false;
  void notify() { wake.cancel(); }
};

class Exchange {
 public:
  Exchange(asio::any_io_executor executor, std::shared_ptr<Connection> connection)
      : executor_(executor),
        connection_(std::move(connection)),
        state_(std::make_shared<PassState>(executor)),
        stdin_(executor, stdin_fd),
        rng_(std::random_device()()) {}

  // Runs passes until an error; `Exit` ends the process inside.
  //
  // A Stdin send is not waited for within its pass: while it is pending, messages are still
  // read and handled. Otherwise a server that is itself blocked sending output to us, and
  // reads nothing meanwhile, would never take our Stdin, and both ends would wait forever
  // (cat with a large input does this).
  asio::awaitable<Result<void>> run() {
    for (;;) {
      if (!input_ended_ && !state_->stdin_in_flight && !state_->stdin_done) start_input();
      if (!state_->message_in_flight && !state_->message_done) start_message();
      co_await wait_for_event();
      if (state_->send_done) {
        auto sent = std::move(*state_->send_done);
        state_->send_done.reset();
        if (!sent) {
          // A server that has sent Exit and closed the connection refuses our Stdin: the
          // Exit may already wait in our receive buffer, so keep reading, send nothing more,
          // and report the send only if the stream ends without Exit.
          send_failure_ = stream_report(sent.error()).context("Failed to send stdin");
          state_->input_refused = true;
          input_ended_ = true;
        }
        continue;
      }
      // Check the two events from a random first one, so that neither starves the other.
      const bool input_first = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
      if (state_->input_ready() && (input_first || !state_->message_done)) {
        ReadOutcome outcome = *state_->stdin_done;
        state_->stdin_done.reset();
        QUILLFEN_CO_TRY_VOID(on_input(outcome));
      } else {
        protocol::Received received = std::move(*state_->message_done);
        state_->message_done.reset();
        QUILLFEN_CO_TRY_VOID(co_await on_message(std::move(received)));
      }
    }
  }

  // Ends the message read and the send still under way, so that nothing refers to the
  // connection after the exchange. A read of standard input is left to finish on its thread.
  asio::awaitable<void> settle() {
    if (state_->message_in_flight) state_->cancel_message.emit(asio::cancellation_type::terminal);
    if (state_->send_in_flight) state_->cancel_send.emit(asio::cancellation_type::terminal);
    while (state_->message_in_flight || state_->send_in_flight) co_await wait_once();
  }

 private:
  void start_input() {
    state_->stdin_in_flight = true;
    stdin_.start([state = state_](ReadOutcome outcome) {
      state->stdin_in_flight = false;
      state->stdin_done.emplace(outcome);
      state->notify();
    });
  }

  void start_message() {
    state_->message_in_flight = true;
    asio::co_spawn(
        executor_,
        [connection = connection_]() -> asio::awaitable<std::optional<protocol::Received>> {
          // settle() may cancel this task: its waits then end with a value, never by throwing.
          co_await asio::this_coro::throw_if_cancelled(false);
          co_return co_await connection->reader.next_message();
        },
        asio::bind_cancellation_slot(
            state_->cancel_message.slot(),
            [state = state_](std::exception_ptr error, std::optional<protocol::Received> received) {
              if (error) support::fatal_exception(error);
              state->message_in_flight = false;
              state->message_done = std::move(received);
              state->notify();
            }));
  }

  asio::awaitable<void> wait_once() {
    state_->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> wait_for_event() {
    while (!state_->input_ready() && !state_->message_done && !state_->send_done) {
      co_await wait_once();
    }
  }

  void start_send(protocol::Protocol message) {
    state_->send_in_flight = true;
    asio::co_spawn(
        executor_,
        [connection = connection_,
         message = std::move(message)]() mutable -> asio::awaitable<protocol::SendResult> {
          co_await asio::this_coro::throw_if_cancelled(false);
          co_return co_await connection->writer.send_message(std::move(message));
        },
        asio::bind_cancellation_slot(
            state_->cancel_send.slot(),
            [state = state_](std::exception_ptr error, protocol::SendResult sent) {
              if (error) support::fatal_exception(error);
              state->send_in_flight = false;
              state->send_done.emplace(std::move(sent));
              state->notify();
            }));
  }

  Result<void> on_input(ReadOutcome outcome) {
    if (!outcome) {
      return Unexpected(Report::from_errno(outcome.error()).context("Failed to read from stdin"));
    }
    const std::size_t n = *outcome;
    log::debug("read data from stdin", {{"data", n}});
    if (n == 0) {
      log::debug("EOF on stdin");
      input_ended_ = true;
    }
    const auto bytes = stdin_.data(n);
    if (log::enabled(log::Level::Trace)) {
      log::trace("stdin: " + support::debug_bytes(bytes), {{"data", n}});
    }
    // The message owns a copy, so the next read may refill the buffer at once.
    start_send(protocol::Stdin{{bytes.begin(), bytes.end()}});
    return {};
  }

  asio::awaitable<Result<void>> on_message(protocol::Received received) {
    switch (received.kind()) {
      case protocol::Received::Kind::error:
        if (send_failure_) co_return Unexpected(std::move(*send_failure_));
        co_return Unexpected(stream_report(received.error()).context("Failed to read from socket"));
      case protocol::Received::Kind::end_of_stream:
        if (send_failure_) co_return Unexpected(std::move(*send_failure_));
        co_return fail("Connection closed before exit code");
      case protocol::Received::Kind::message:
        break;
    }
    auto& message = received.message();
    if (auto* out = std::get_if<protocol::Stdout>(&message)) {
      co_return co_await copy_output(out->data, stdout_fd, "read stdout from socket",
                                     "stdout: ", "Failed to write to stdout");
    }
    if (auto* err = std::get_if<protocol::Stderr>(&message)) {
      co_return co_await copy_output(err->data, stderr_fd, "read stderr from socket",
                                     "stderr: ", "Failed to write to stderr");
    }
    if (auto* exit = std::get_if<protocol::Exit>(&message)) {
      log::debug("Exit code: " + std::to_string(exit->code));
      exit_process(exit->code);
    }
    // Command or Stdin from the server mean nothing to us.
    co_return Result<void>();
  }

  // Writes go straight to the descriptor, so once the write is done the output is flushed.
  // The write blocks the main thread, which has nothing else to do until it is done.
  asio::awaitable<Result<void>> copy_output(const std::vector<std::uint8_t>& payload, int fd,
                                            const char* debug_message, const char* trace_prefix,
                                            const char* write_context) {
    log::debug(debug_message, {{"len", payload.size()}});
    if (log::enabled(log::Level::Trace)) {
      log::trace(trace_prefix + support::debug_bytes(payload), {{"len", payload.size()}});
    }
    if (payload.empty()) co_return Result<void>();
    const auto written = write_all(fd, payload);
    if (!written) co_return Unexpected(Report::from_errno(written.error()).context(write_context));
    co_return Result<void>();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<PassState> state_;
  StdinReader stdin_;
  std::mt19937 rng_;
  bool input_ended_ = false;
  std::optional<Report> send_failure_;
};

}  // namespace

Result<std::string> resolve_tcp_socket_kind(support::Url) { return std::string("tcp"); }

Result<std::string> resolve_unix_socket_kind(support::Url) { return std::string("unix"); }

std::string join_command_line(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  return line;
}

asio::awaitable<Result<void>> handle_connection(ByteStream stream, std::string command,
                                                std::optional<std::string> user) {
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(std::move(stream));
  protocol::Protocol message = protocol::Command{command, user};
  auto sent = co_await connection->writer.send_message(std::move(message));
  if (!sent) co_return Unexpected(stream_report(sent.error()).context("Failed to send command"));

  Exchange exchange(executor, connection);
  auto result = co_await exchange.run();
  co_await exchange.settle();
  co_return result;
}

asio::awaitable<Result<void>> cmd_frontend(ByteStream stream, mod::ArgsValue args) {
  auto parsed = mod::read_cmd_args(args).context("Failed to parse args");
  if (!parsed) co_return Unexpected(std::move(parsed).error());
  const std::string command = join_command_line(parsed->command);
  const log::Span span(log::Level::Info, "handle_connection",
                       {{"command", command}, {"user", parsed->user}});
  co_return co_await handle_connection(std::move(stream), command, parsed->user);
}

}  // namespace quillfen::client_modules::frontends::cmd
