#pragma once
/// The pump loop of a session: forwards the client's Stdin to the child and the child's
/// standard output and error to the client until both outputs end, the client's stream ends,
/// or the child has ended and nothing has moved for 500 ms.
///
/// Each pass looks for a ready branch among stderr, stdout, client message, child end and
/// timer, starting from a random one. Readiness of the pipes and of the child is polled
/// (poll(2) with no timeout) and only waited for when nothing is ready, so a branch that
/// loses keeps its bytes. The client is ready when its socket has something to read: what one
/// read finds goes into the message reader's buffer, so a child whose output never pauses
/// does not starve the client's input. A message that completed in a losing branch is kept
/// for a later pass, and the message stream loses nothing when its read is cancelled.
///
/// Input the child's pipe does not take at once waits in the pump, and the client's messages
/// wait behind it, while the outputs go on being read: the child may be blocked writing its
/// output, and waiting for its input pipe alone would then wait for ever.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "bin/server/child.hpp"
#include "bin/server/send_now.hpp"
#include "protocol/message_stream.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/report.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::server {

/// How the pump loop ended when it did not fail.
enum class PumpEnd {
  outputs_ended,  // both outputs read to their end
  client_gone,    // the client's stream ended
  quiet_timeout,  // the child ended and nothing moved for 500 ms since
};

/// The pass's starting branch, 0 to 4, from a generator of the calling thread.
int random_branch();

/// Writes to a non-blocking descriptor what it takes now; the number of bytes taken, or the
/// errno of a failed write.
Expected<std::size_t, int> write_now(int fd, std::span<const std::uint8_t> data);

/// The branches in their fixed cyclic order.
enum class Branch { stderr_read = 0, stdout_read = 1, client = 2, child_end = 3, timer = 4 };
inline constexpr int branch_count = 5;

template <class Socket>
class Pump {
 public:
  using Reader = protocol::MessageReader<Socket>;
  using Writer = protocol::MessageWriter<SendNow<Socket>>;
  using Descriptor = boost::asio::posix::stream_descriptor;

  static constexpr auto quiet_period = std::chrono::milliseconds(500);

  /// The pipes come watched by the runtime of the child's exit watch.
  Pump(Socket& socket, Reader& reader, Writer& writer, Child& child, std::int32_t thread_id,
       Descriptor stdin_write, Descriptor stdout_read, Descriptor stderr_read)
      : socket_fd_(socket.native_handle()),
        reader_(reader),
        writer_(writer),
        child_(child),
        thread_id_(thread_id),
        stdin_(std::move(stdin_write)),
        stdout_(std::move(stdout_read)),
        stderr_(std::move(stderr_read)),
        timer_(child.exit_watch().get_executor()) {
    // The reader's non-blocking fill needs a socket that never blocks a read; without it the
    // client is only read by waiting, as when nothing else is ready.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    can_fill_ = !ec;
  }

  /// Runs the loop to its end.
  boost::asio::awaitable<support::Result<PumpEnd>> run() {
    for (;;) {
      if (stdout_eof_ && stderr_eof_ && !input_pending()) co_return PumpEnd::outputs_ended;
      timer_.expires_after(quiet_period);
      auto step = co_await pass();
      if (!step) co_return Unexpected(std::move(step).error());
      if (*step) co_return **step;
    }
  }

  /// Lets go of the pipes: the child sees the end of its input and a broken pipe on output.
  void release_pipes() {
    boost::system::error_code ignored;
    stdin_.close(ignored);
    stdout_.close(ignored);
    stderr_.close(ignored);
  }

 private:
  using Step = support::Result<std::optional<PumpEnd>>;

  /// What a waiting branch yields: only the client branch receives anything, and nothing
  /// when it lost and was cancelled.
  struct Waited {
    std::optional<protocol::Received> received;
  };

  bool enabled(Branch b) const {
    switch (b) {
      case Branch::stderr_read:
        return !stderr_eof_;
      case Branch::stdout_read:
        return !stdout_eof_;
      case Branch::client:
        return !input_pending();
      case Branch::child_end:
        return !child_exited_;
      case Branch::timer:
        return child_exited_;
    }
    return false;
  }

  bool input_pending() const { return input_at_ < input_.size(); }

  /// What can be done right now, without waiting.
  struct Ready {
    std::array<bool, branch_count> branch{};
    bool stdin_writable = false;
    bool any() const {
      return std::any_of(branch.begin(), branch.end(), [](bool r) { return r; });
    }
  };

  Ready ready_now() {
    Ready ready;
    const bool client_buffered = pending_.has_value() || reader_.ready();
    std::array<pollfd, 5> fds{};
    std::array<int, 5> of{};  // a branch, or -1 for the input pipe
    nfds_t n = 0;
    auto add = [&](int fd, short events, int what) {
      fds[n] = pollfd{fd, events, 0};
      of[n++] = what;
    };
    auto add_branch = [&](Branch b, int fd) {
      if (enabled(b)) add(fd, POLLIN, static_cast<int>(b));
    };
    add_branch(Branch::stderr_read, stderr_.native_handle());
    add_branch(Branch::stdout_read, stdout_.native_handle());
    if (can_fill_ && !client_buffered) add_branch(Branch::client, socket_fd_);
    add_branch(Branch::child_end, child_.exit_watch().native_handle());
    if (input_pending()) add(stdin_.native_handle(), POLLOUT, -1);
    if (n > 0 && ::poll(fds.data(), n, 0) > 0) {
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (of[i] < 0) {
          ready.stdin_writable = true;
        } else if (of[i] == static_cast<int>(Branch::client)) {
          // An end of stream or an error counts too: next_message must deliver it.
          ready.branch[of[i]] = reader_.try_fill();
        } else {
          ready.branch[of[i]] = true;
        }
      }
    }
    if (client_buffered && enabled(Branch::client)) {
      ready.branch[static_cast<int>(Branch::client)] = true;
    }
    ready.branch[static_cast<int>(Branch::timer)] =
        enabled(Branch::timer) && std::chrono::steady_clock::now() >= timer_.expiry();
    return ready;
  }

  /// Waits until some enabled branch may be ready. Only the client branch consumes anything;
  /// what it received is kept in pending_ whether or not it wins.
  boost::asio::awaitable<void> wait_any() {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Waited>>(), asio::deferred));
    std::vector<Op> ops;
    // The branches that lose are cancelled: each reads that as a value, never as an exception.
    auto readable = [](Descriptor& d) -> asio::awaitable<Waited> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await d.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      co_return Waited{};
    };
    if (enabled(Branch::stderr_read))
      ops.push_back(asio::co_spawn(ex, readable(stderr_), asio::deferred));
    if (enabled(Branch::stdout_read))
      ops.push_back(asio::co_spawn(ex, readable(stdout_), asio::deferred));
    if (enabled(Branch::client)) ops.push_back(asio::co_spawn(ex, read_client(), asio::deferred));
    if (input_pending()) {
      ops.push_back(asio::co_spawn(
          ex,
          [](Descriptor& d) -> asio::awaitable<Waited> {
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await d.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
            co_return Waited{};
          }(stdin_),
          asio::deferred));
    }
    if (enabled(Branch::child_end)) {
      ops.push_back(asio::co_spawn(ex, readable(child_.exit_watch()), asio::deferred));
    }
    if (enabled(Branch::timer)) {
      ops.push_back(asio::co_spawn(
          ex,
          [](asio::steady_timer& t) -> asio::awaitable<Waited> {
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return Waited{};
          }(timer_),
          asio::deferred));
    }
    auto [order, errors, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    for (std::size_t i = 0; i < results.size(); ++i) {
      // A branch ends with an exception only through a fault of our own.
      if (errors[i]) std::rethrow_exception(errors[i]);
      if (results[i].received) pending_ = std::move(results[i].received);
    }
  }

  boost::asio::awaitable<Waited> read_client() {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto received = co_await reader_.next_message();
    if (received.is_error() && received.error().kind == protocol::StreamErrorKind::cancelled) {
      co_return Waited{};
    }
    co_return Waited{std::move(received)};
  }

  /// One pass: the first ready branch from a random start, then its action.
  boost::asio::awaitable<Step> pass() {
    for (;;) {
      const auto ready = ready_now();
      bool wrote = false;
      if (ready.stdin_writable) {
        auto written = write_pending();
        if (!written) co_return Unexpected(std::move(written).error());
        wrote = *written;
      }
      const int start = random_branch();
      for (int i = 0; i < branch_count; ++i) {
        const auto b = static_cast<Branch>((start + i) % branch_count);
        if (!ready.branch[static_cast<int>(b)]) continue;
        auto step = co_await take(b);
        // A pipe that polled readable but had nothing after all: look again.
        if (step) co_return std::move(*step);
        break;
      }
      if (!ready.any() && !wrote) co_await wait_any();
    }
  }

  /// Takes branch `b`; none when it turned out not to be ready.
  boost::asio::awaitable<std::optional<Step>> take(Branch b) {
    switch (b) {
      case Branch::stderr_read:
        co_return co_await take_output(stderr_, stderr_buffer_, stderr_eof_, false);
      case Branch::stdout_read:
        co_return co_await take_output(stdout_, stdout_buffer_, stdout_eof_, true);
      case Branch::client: {
        if (!pending_) pending_ = co_await reader_.next_message();
        auto received = std::move(*pending_);
        pending_.reset();
        co_return co_await take_client(std::move(received));
      }
      case Branch::child_end:
        support::log::debug("Child exited", {{"thread_id", thread_id_}});
        child_exited_ = true;
        log_event("None");
        co_return Step{std::nullopt};
      case Branch::timer:
        support::log::warn("Child exited but still waiting for stdout and stderr",
                           {{"thread_id", thread_id_}});
        co_return Step{PumpEnd::quiet_timeout};
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::optional<Step>> take_output(Descriptor& pipe,
                                                          std::array<std::uint8_t, 1024>& buffer,
                                                          bool& eof, bool is_stdout) {
    namespace log = support::log;
    const char* const name = is_stdout ? "stdout" : "stderr";
    ssize_t n;
    do {
      n = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) co_return std::nullopt;
      co_return Step(Unexpected(support::Report::from_errno().context(
          is_stdout ? "Failed to read from child stdout" : "Failed to read from child stderr")));
    }
    const auto size = static_cast<std::size_t>(n);
    const std::span<const std::uint8_t> data(buffer.data(), size);
    log::debug(std::string("read data from ") + name, {{"thread_id", thread_id_}, {"data", size}});
    if (size == 0) {
      log::debug(std::string("EOF from ") + name + ", stopping " + name + " read loop",
                 {{"thread_id", thread_id_}});
      eof = true;
    }
    if (log::enabled(log::Level::Trace)) {
      log::trace(std::string(name) + ": " + support::debug_bytes(data),
                 {{"thread_id", thread_id_}, {"data", size}});
    }
    std::vector<std::uint8_t> chunk(data.begin(), data.end());
    if (log::enabled(log::Level::Debug)) {
      log_event(std::string(is_stdout ? "Stdout(" : "Stderr(") + support::debug_bytes(chunk) + ")");
    }
    protocol::Protocol message = is_stdout ? protocol::Protocol(protocol::Stdout{std::move(chunk)})
                                           : protocol::Protocol(protocol::Stderr{std::move(chunk)});
    auto sent = co_await writer_.send_message(std::move(message));
    if (!sent) {
      co_return Step(
          Unexpected(support::Report(sent.error().text).context("Failed to send to stream")));
    }
    co_return Step{std::nullopt};
  }

  boost::asio::awaitable<Step> take_client(protocol::Received received) {
    namespace log = support::log;
    namespace asio = boost::asio;
    if (received.is_error()) {
      co_return Unexpected(
          support::Report(received.error().text).context("Failed to read from stream"));
    }
    if (received.is_end_of_stream()) co_return PumpEnd::client_gone;
    auto* in = std::get_if<protocol::Stdin>(&received.message());
    if (in == nullptr) {
      const std::optional<protocol::Protocol> unexpected(std::move(received.message()));
      log::warn("Unexpected event: " + protocol::log_form(unexpected));
      log_event("None");
      co_return Step{std::nullopt};
    }
    const auto& data = in->data;
    log::debug("read data from stdin", {{"thread_id", thread_id_}, {"len", data.size()}});
    if (log::enabled(log::Level::Trace)) {
      const std::string bytes = support::debug_bytes(data);
      log::trace("stdin: " + bytes, {{"thread_id", thread_id_}, {"data", log::Raw{bytes}}});
    }
    if (log::enabled(log::Level::Debug)) log_event("Stdin(" + support::debug_bytes(data) + ")");
    if (data.empty()) {
      boost::system::error_code ignored;
      stdin_.close(ignored);
      co_return Step{std::nullopt};
    }
    // Input after the end of the child's input (the client's end of input, or a child that
    // closed it) has nowhere to go.
    if (!stdin_.is_open()) co_return Step{std::nullopt};
    auto written = write_now(stdin_.native_handle(), data);
    if (!written) {
      QUILLFEN_CO_TRY_VOID(stdin_failed(written.error()));
      co_return Step{std::nullopt};
    }
    if (*written < data.size()) {
      input_.assign(data.begin() + static_cast<std::ptrdiff_t>(*written), data.end());
      input_at_ = 0;
    }
    co_return Step{std::nullopt};
  }

  /// Writes what the child's input pipe takes of the pending input; whether it took any.
  support::Result<bool> write_pending() {
    const std::span<const std::uint8_t> rest(input_.data() + input_at_, input_.size() - input_at_);
    auto written = write_now(stdin_.native_handle(), rest);
    if (!written) {
      QUILLFEN_TRY_VOID(stdin_failed(written.error()));
      return true;
    }
    if (*written == 0) return false;
    input_at_ += *written;
    if (!input_pending()) drop_pending_input();
    // Input moving is not a quiet child.
    timer_.expires_after(quiet_period);
    return true;
  }

  void drop_pending_input() {
    input_.clear();
    input_.shrink_to_fit();
    input_at_ = 0;
  }

  /// A write to the child's input failed with `err`. A child that has closed its input, or
  /// ended, takes no more: this input and all that follows are dropped, as after the client's
  /// end of input, and the output is forwarded until the child ends. Any other failure ends
  /// the session.
  support::Result<void> stdin_failed(int err) {
    if (err != EPIPE) {
      return Unexpected(support::Report::from_errno(err).context("Failed to write to child stdin"));
    }
    support::log::debug("Child closed its stdin, dropping the rest of the input",
                        {{"thread_id", thread_id_}});
    boost::system::error_code ignored;
    stdin_.close(ignored);
    drop_pending_input();
    return {};
  }

  void log_event(const std::string& form) {
    support::log::debug("event", {{"thread_id", thread_id_}, {"event", support::log::Raw{form}}});
  }

  int socket_fd_;
  bool can_fill_ = false;
  Reader& reader_;
  Writer& writer_;
  Child& child_;
  std::int32_t thread_id_;
  Descriptor stdin_;
  Descriptor stdout_;
  Descriptor stderr_;
  boost::asio::steady_timer timer_;
  std::array<std::uint8_t, 1024> stdout_buffer_{};
  std::array<std::uint8_t, 1024> stderr_buffer_{};
  bool stdout_eof_ = false;
  bool stderr_eof_ = false;
  bool child_exited_ = false;
  std::optional<protocol::Received> pending_;
  // Input the child's pipe has not taken yet, from input_at_ on.
  std::vector<std::uint8_t> input_;
  std::size_t input_at_ = 0;
};

}  // namespace quillfen::server
