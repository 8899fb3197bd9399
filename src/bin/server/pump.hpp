#pragma once
/// The pump loop of a session: forwards the client's Stdin to the child and the child's
/// standard output and error to the client until both outputs end, the client's stream ends,
/// or the child has ended and nothing has moved for 500 ms.
///
/// Each pass looks for a ready branch among stderr, stdout, client message, child end and
/// timer, starting from a random one (support/selector.hpp, support/wait_any.hpp). Readiness of the
/// pipes and of the child is polled (poll(2) with no timeout) and only waited for when nothing is
/// ready, so a branch that loses keeps its bytes. The client is ready when its socket has something
/// to read: what one read finds goes into the message reader's buffer, so a child whose output
/// never pauses does not starve the client's input. A message that completed in a losing
/// branch is kept for a later pass, and the message stream loses nothing when its read is
/// cancelled.
///
/// Input the child's pipe does not take at once waits in the pump, and the client's messages
/// wait behind it, while the outputs go on being read: the child may be blocked writing its
/// output, and waiting for its input pipe alone would then wait for ever.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bin/server/child.hpp"
#include "bin/server/send_now.hpp"
#include "protocol/message_stream.hpp"
#include "support/report.hpp"
#include "support/selector.hpp"
#include "support/unique_fd.hpp"
#include "support/wait_any.hpp"

namespace quillfen::server {

/// How the pump loop ended when it did not fail.
enum class PumpEnd {
  outputs_ended,  // both outputs read to their end
  client_gone,    // the client's stream ended
  quiet_timeout,  // the child ended and nothing moved for 500 ms since
};

/// The branches in their fixed cyclic order.
enum class Branch { stderr_read = 0, stdout_read = 1, client = 2, child_end = 3, timer = 4 };
inline constexpr int branch_count = 5;

/// Socket is UnixSocket or TcpSocket (session.hpp); both are instantiated in pump.cpp.
template <class Socket>
class Pump {
 public:
  using Reader = protocol::MessageReader<Socket>;
  using Writer = protocol::MessageWriter<SendNow<Socket>>;
  using Descriptor = boost::asio::posix::stream_descriptor;

  static constexpr auto quiet_period = std::chrono::milliseconds(500);
  /// How much one read of the child's output takes: a pipe's worth, cut into messages of
  /// 1024 bytes that go out in one write.
  static constexpr std::size_t output_read_size = 64 * 1024;
  /// How many Stdin messages that wait in the reader's buffer one write to the child takes.
  static constexpr std::size_t stdin_batch = 64;

  /// The pipes come watched by the runtime of the child's exit watch.
  Pump(Socket& socket, Reader& reader, Writer& writer, Child& child, std::int32_t thread_id,
       Descriptor stdin_write, Descriptor stdout_read, Descriptor stderr_read);

  /// Runs the loop to its end.
  boost::asio::awaitable<support::Result<PumpEnd>> run();

  /// Lets go of the pipes: the child sees the end of its input and a broken pipe on output.
  void release_pipes();

 private:
  using Step = support::Result<std::optional<PumpEnd>>;
  using Selector = support::Selector<branch_count>;

  /// What can be done right now, without waiting.
  struct Ready {
    Selector::Set branch;
    bool stdin_writable = false;
  };

  bool enabled(Branch b) const;
  bool input_pending() const { return input_at_ < input_.size(); }
  Ready ready_now();
  /// Polls every branch that takes part.
  Ready poll_now();
  /// The waits of the branches that take part, and of the child's input pipe while input
  /// waits for it.
  std::vector<support::Wait> waits();
  /// The client's wait: the message it receives is kept in pending_, whether or not it wins.
  boost::asio::awaitable<void> read_client();
  /// One pass: the first ready branch from a random start, then its action.
  boost::asio::awaitable<Step> pass();
  /// Takes branch `b`; none when it turned out not to be ready.
  boost::asio::awaitable<std::optional<Step>> take(Branch b);
  /// One read of an output, sent as the messages it cuts into, with one write.
  boost::asio::awaitable<std::optional<Step>> take_output(Descriptor& pipe,
                                                          std::vector<std::uint8_t>& buffer,
                                                          bool& eof, bool is_stdout);
  /// Logs one output message and queues it.
  support::Result<void> queue_output(std::span<const std::uint8_t> payload, bool& eof,
                                     bool is_stdout);
  boost::asio::awaitable<Step> take_client(protocol::Received received);
  /// Logs a Stdin message as received.
  void log_stdin(const std::vector<std::uint8_t>& data);
  /// Writes the data of `batch` to the child's input at once; what its pipe does not take
  /// waits in input_.
  support::Result<void> write_input(const std::vector<protocol::Protocol>& batch);
  /// Writes what the child's input pipe takes of the pending input; whether it took any.
  support::Result<bool> write_pending();
  void drop_pending_input();
  /// A write to the child's input failed with `err`. A child that has closed its input, or
  /// ended, takes no more: this input and all that follows are dropped, as after the client's
  /// end of input, and the output is forwarded until the child ends. Any other failure ends
  /// the session.
  support::Result<void> stdin_failed(int err);
  void log_event(const std::string& form);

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
  Selector selector_;
  // Found ready by the last poll and not taken since.
  Selector::Set still_ready_;
  std::vector<std::uint8_t> stdout_buffer_ = std::vector<std::uint8_t>(output_read_size);
  std::vector<std::uint8_t> stderr_buffer_ = std::vector<std::uint8_t>(output_read_size);
  bool stdout_eof_ = false;
  bool stderr_eof_ = false;
  bool child_exited_ = false;
  std::optional<protocol::Received> pending_;
  // Input the child's pipe has not taken yet, from input_at_ on.
  std::vector<std::uint8_t> input_;
  std::size_t input_at_ = 0;
};

}  // namespace quillfen::server
