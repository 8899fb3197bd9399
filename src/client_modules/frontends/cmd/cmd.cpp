#include "client_modules/frontends/cmd/cmd.hpp"

#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_modules/frontends/cmd/stdio.hpp"
#include "protocol/message_stream.hpp"
#include "protocol/payload_cut.hpp"
#include "support/debug_form.hpp"
#include "support/exit_process.hpp"
#include "support/fault.hpp"
#include "support/fd_io.hpp"
#include "support/log.hpp"
#include "support/pending.hpp"
#include "support/selector.hpp"
#include "support/wakeup.hpp"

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

// Reads are large: the server's output comes in messages of at most 1024 bytes, and every
// whole frame that one read brings is handled before the next read.
constexpr std::size_t socket_read_size = 64 * 1024;

// How many blocks of standard input that are already waiting go out with one write: a pipe's
// worth.
constexpr std::size_t blocks_per_send = 8;

// The stream and its two halves; shared with a message read that may still be under way.
struct Connection {
  explicit Connection(ByteStream s)
      : stream(std::move(s)), reader(stream, socket_read_size), writer(stream) {}
  ByteStream stream;
  protocol::MessageReader<ByteStream> reader;
  protocol::MessageWriter<ByteStream> writer;
};

// The payloads of consecutive Stdout (or Stderr) messages, written to their descriptor with
// one write. When DEBUG lines are written (to standard output, among the payloads), each
// payload goes out at once behind its lines instead.
class OutputRun {
 public:
  Result<void> add(int fd, const char* write_context, std::vector<std::uint8_t> payload) {
    if (fd != fd_) QUILLFEN_TRY_VOID(write());
    fd_ = fd;
    write_context_ = write_context;
    if (!payload.empty()) payloads_.push_back(std::move(payload));
    if (log::enabled(log::Level::debug)) return write();
    return {};
  }

  // Writes straight to the descriptor, so once the write is done the output is flushed. The
  // write blocks the main thread, which has nothing else to do until it is done.
  Result<void> write() {
    if (payloads_.empty()) return {};
    const std::vector<support::Piece> pieces(payloads_.begin(), payloads_.end());
    support::GatherCursor cursor(pieces);
    const auto written = support::write_gather_all(fd_, cursor);
    payloads_.clear();
    if (!written) return Unexpected(Report::from_errno(written.error()).context(write_context_));
    return {};
  }

 private:
  int fd_ = -1;
  const char* write_context_ = "";
  std::vector<std::vector<std::uint8_t>> payloads_;
};

// The two events of a pass, in their cyclic order.
enum class Event : std::size_t { input = 0, message = 1 };
constexpr std::size_t event_count = 2;

class Exchange {
 public:
  Exchange(asio::any_io_executor executor, std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        stdin_(executor, stdin_fd),
        wake_(std::make_shared<support::Wakeup>(executor)),
        input_(executor, wake_),
        message_(executor, wake_),
        send_(executor, wake_) {}

  // Runs passes until an error; `Exit` ends the process inside.
  //
  // A Stdin send is not waited for within its pass: while it is pending, messages are still
  // read and handled. Otherwise a server that is itself blocked sending output to us, and
  // reads nothing meanwhile, would never take our Stdin, and both ends would wait forever
  // (cat with a large input does this).
  asio::awaitable<Result<void>> run() {
    for (;;) {
      if (!input_ended_ && input_.idle()) start_input();
      if (message_.idle()) start_message();
      if (send_.ready()) {
        on_sent(send_.take());
        continue;
      }
      support::Selector<event_count>::Set ready;
      ready[static_cast<std::size_t>(Event::input)] = input_ready();
      ready[static_cast<std::size_t>(Event::message)] = message_.ready();
      if (const auto event = selector_.choose(ready)) {
        switch (static_cast<Event>(*event)) {
          case Event::input:
            QUILLFEN_CO_TRY_VOID(on_input(input_.take()));
            break;
          case Event::message:
            QUILLFEN_CO_TRY_VOID(co_await on_messages(message_.take()));
            break;
        }
        continue;
      }
      // Something is always under way here, the message read at least, and whichever ends
      // first wakes the pass.
      co_await wake_->async_wait(asio::use_awaitable);
    }
  }

  // Ends the message read and the send still under way, so that nothing refers to the
  // connection after the exchange. A read of standard input is left to finish on its thread.
  asio::awaitable<void> settle() {
    co_await message_.settle();
    co_await send_.settle();
  }

 private:
  // A chunk of input is taken only once the previous Stdin has gone out, so that they leave
  // in order and one at a time; after a Stdin send failed, input takes no part any more.
  bool input_ready() const { return input_.ready() && send_.idle() && !input_refused_; }

  void start_input() {
    input_.begin();
    stdin_.start(input_.completion());
  }

  void start_message() {
    message_.start(
        [](std::shared_ptr<Connection> connection) -> asio::awaitable<protocol::Received> {
          co_return co_await connection->reader.next_message();
        }(connection_));
  }

  void on_sent(const protocol::SendResult& sent) {
    if (sent) return;
    // A server that has sent Exit and closed the connection refuses our Stdin: the Exit may
    // already wait in our receive buffer, so keep reading, send nothing more, and report the
    // send only if the stream ends without Exit.
    send_failure_ = to_report(sent.error()).context("Failed to send stdin");
    input_refused_ = true;
    input_ended_ = true;
  }

  // What the connection takes at once needs no trip through the event loop; only the rest
  // waits, in the background.
  void send_queued() {
    const auto taken = connection_->writer.try_flush();
    if (!taken) return on_sent(Unexpected(taken.error()));
    if (!*taken) start_flush();
  }

  void start_flush() {
    send_.start(
        [](std::shared_ptr<Connection> connection) -> asio::awaitable<protocol::SendResult> {
          co_return co_await connection->writer.flush();
        }(connection_));
  }

  // A block of standard input becomes the Stdin messages of the reads that take it apart, at
  // most 1024 bytes each. Further blocks that are already waiting are read and queued behind
  // it, and all of them go out together, with one write.
  Result<void> on_input(ReadOutcome outcome) {
    for (std::size_t blocks = 1;; ++blocks) {
      QUILLFEN_TRY_VOID(queue_input(outcome));
      if (input_ended_ || blocks == blocks_per_send || !stdin_.has_waiting()) break;
      auto next = stdin_.read_waiting();
      if (!next) break;
      outcome = std::move(*next);
      if (!outcome) {
        // What is queued goes out first; the failure is the next pass's input.
        input_.begin();
        input_.completion()(outcome);
        break;
      }
    }
    send_queued();
    return {};
  }

  Result<void> queue_input(const ReadOutcome& outcome) {
    if (!outcome) {
      return Unexpected(Report::from_errno(outcome.error()).context("Failed to read from stdin"));
    }
    for (const auto bytes : protocol::cut_payloads(stdin_.data(*outcome))) {
      const std::size_t n = bytes.size();
      log::debug("read data from stdin", {{"data", n}});
      if (n == 0) {
        log::debug("EOF on stdin");
        input_ended_ = true;
      }
      if (log::enabled(log::Level::trace)) {
        log::trace("stdin: " + support::debug_bytes(bytes), {{"data", n}});
      }
      // The bytes are encoded into the send buffer, so the next read may refill the block.
      auto queued = connection_->writer.queue(protocol::Borrowed<protocol::Stdin>{bytes});
      if (!queued) return Unexpected(to_report(queued.error()).context("Failed to send stdin"));
    }
    return {};
  }

  // The message, then every whole message already in the reader's buffer, before anything
  // is read again.
  asio::awaitable<Result<void>> on_messages(protocol::Received received) {
    OutputRun run;
    for (;;) {
      QUILLFEN_CO_TRY_VOID(on_message(std::move(received), run));
      if (!connection_->reader.ready()) break;
      received = co_await connection_->reader.next_message();
    }
    co_return run.write();
  }

  Result<void> on_message(protocol::Received received, OutputRun& run) {
    switch (received.kind()) {
      case protocol::Received::Kind::error:
        QUILLFEN_TRY_VOID(run.write());
        if (send_failure_) return Unexpected(std::move(*send_failure_));
        return Unexpected(to_report(received.error()).context("Failed to read from socket"));
      case protocol::Received::Kind::end_of_stream:
        QUILLFEN_TRY_VOID(run.write());
        if (send_failure_) return Unexpected(std::move(*send_failure_));
        return fail("Connection closed before exit code");
      case protocol::Received::Kind::message:
        break;
    }
    auto& message = received.message();
    if (auto* out = std::get_if<protocol::Stdout>(&message)) {
      log_output(out->data, "read stdout from socket", "stdout: ");
      return run.add(stdout_fd, "Failed to write to stdout", std::move(out->data));
    }
    if (auto* err = std::get_if<protocol::Stderr>(&message)) {
      log_output(err->data, "read stderr from socket", "stderr: ");
      return run.add(stderr_fd, "Failed to write to stderr", std::move(err->data));
    }
    if (auto* exit = std::get_if<protocol::Exit>(&message)) {
      QUILLFEN_TRY_VOID(run.write());
      log::debug("Exit code: " + std::to_string(exit->code));
      support::exit_process(exit->code);
    }
    // Command or Stdin from the server mean nothing to us.
    return {};
  }

  static void log_output(const std::vector<std::uint8_t>& payload, const char* debug_message,
                         const char* trace_prefix) {
    log::debug(debug_message, {{"len", payload.size()}});
    if (log::enabled(log::Level::trace)) {
      log::trace(trace_prefix + support::debug_bytes(payload), {{"len", payload.size()}});
    }
  }

  std::shared_ptr<Connection> connection_;
  StdinReader stdin_;
  std::shared_ptr<support::Wakeup> wake_;
  support::Pending<ReadOutcome> input_;
  support::Pending<protocol::Received> message_;
  support::Pending<protocol::SendResult> send_;
  support::Selector<event_count> selector_;
  bool input_ended_ = false;
  bool input_refused_ = false;
  std::optional<Report> send_failure_;
};

}  // namespace

Result<std::string> resolve_tcp_socket_kind(support::Url) { return std::string("tcp"); }

Result<std::string> resolve_unix_socket_kind(support::Url) { return std::string("unix"); }

asio::awaitable<Result<void>> handle_connection(ByteStream stream, std::string command,
                                                std::optional<std::string> user) {
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(std::move(stream));
  protocol::Protocol message = protocol::Command{command, user};
  auto sent = co_await connection->writer.send_message(std::move(message));
  if (!sent) co_return Unexpected(to_report(sent.error()).context("Failed to send command"));

  Exchange exchange(executor, connection);
  auto result = co_await exchange.run();
  co_await exchange.settle();
  co_return result;
}

asio::awaitable<Result<void>> cmd_frontend(ByteStream stream, mod::ArgsValue args) {
  QUILLFEN_CO_TRY(const auto parsed, mod::read_cmd_args(args).context("Failed to parse args"));
  const std::string command = mod::join_command_line(parsed.command);
  const log::Span span(log::Level::info, "handle_connection",
                       {{"command", command}, {"user", parsed.user}});
  co_return co_await handle_connection(std::move(stream), command, parsed.user);
}

}  // namespace quillfen::client_modules::frontends::cmd
