#pragma once
/// The SSH session as a task of its own.
///
/// One coroutine on a strand of the runtime's workers owns the libssh2 session (in non-blocking
/// mode), its TCP socket and every channel, from the connection to the release, and makes every
/// libssh2 call. It is one loop: take what other tasks have handed in (requests to
/// authenticate, open a channel or disconnect; channel reads, writes and closes), try each
/// pending request and each channel's pending read and write, and when none of them can get
/// further, wait for the socket to be ready in the directions libssh2 asks for, or for a
/// wake-up. Other tasks reach it only by posting to the strand, so the session's and the
/// channels' state is touched there alone. No thread blocks in libssh2 and nothing polls.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <libssh2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "client_modules/backends/ssh/call_gate.hpp"
#include "client_modules/backends/ssh/completion.hpp"
#include "client_modules/backends/ssh/jump_text.hpp"
#include "client_modules/backends/ssh/packet_memory.hpp"
#include "client_modules/mod/byte_stream.hpp"
#include "client_modules/mod/runtime.hpp"
#include "support/blocking_pool.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::backends::ssh {

class Channel;

/// Where the jump host is and what identifies it.
struct ConnectRequest {
  JumpTarget target;
  /// The name to look up in the known-hosts file.
  std::string known_hosts_name;
  /// The known-hosts file's text; none when it could not be read.
  std::optional<std::string> known_hosts;
};

/// What one key came to.
enum class AuthOutcome { accepted, load_failed, refused };
struct AuthResult {
  AuthOutcome outcome = AuthOutcome::refused;
  /// The loader's text, for load_failed.
  std::string load_error;
};

/// A channel of OpenSSH's direct-streamlocal type to a socket path on the jump host's side.
struct StreamLocalTarget {
  std::string path;
};
/// A "direct-tcpip" channel to a host and port on the jump host's side.
struct DirectTcpipTarget {
  std::string host;
  std::uint16_t port = 0;
};
using ChannelTarget = std::variant<StreamLocalTarget, DirectTcpipTarget>;

class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  /// A request of another task, tried on every pass until it is done.
  class Request {
   public:
    virtual ~Request() = default;
    /// One try; true once it has completed.
    virtual bool attempt(SessionTask& task) = 0;
    /// Completes with the session's end.
    virtual void abandon(const support::Report& why) = 0;
  };

  /// Starts the task on the runtime's workers: connects to each address of the jump host in
  /// turn, does the handshake and checks the host key ("Unknown server key"). Errors carry the
  /// library's or the system's text alone.
  static boost::asio::awaitable<support::Result<std::shared_ptr<SessionTask>>> connect(
      mod::ClientRuntime& runtime, ConnectRequest request);

  /// Public-key authentication with the private key in `key` (the file's text), no passphrase.
  boost::asio::awaitable<AuthResult> authenticate(std::string user, std::string key);
  /// Opens a channel and wraps it as a ByteStream whose completions run on the caller's
  /// executor. Errors carry the library's text alone.
  boost::asio::awaitable<support::Result<mod::ByteStream>> open_channel(ChannelTarget target);
  /// Disconnects with reason 11, an empty description and the language tag "Russian"; done
  /// once the message has left for the socket, after the channels' unsent bytes.
  boost::asio::awaitable<support::Result<void>> disconnect();
  /// The owner lets go: the task ends once the channels are closed too.
  void release();

  ~SessionTask();
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;

  // On the strand only: for the streams and the requests.
  Strand& strand() { return strand_; }
  /// Has the loop look at everything again.
  void wake();
  /// Takes a request of another task.
  void submit(std::unique_ptr<Request> request);
  LIBSSH2_SESSION* session() const { return session_; }
  CallGate& gate() { return gate_; }
  /// Records a call's error that ends the session; every pending request then fails with it.
  void end_session(int code);
  /// Whether a channel still holds bytes to send.
  bool channels_sending() const;
  /// Takes part in the passes from now on.
  void add_channel(std::shared_ptr<Channel> channel);
  /// Spawns the loop; `connected` is completed once the session is up or has failed.
  void start(ConnectRequest request, Completion<support::Result<void>> connected);

 private:
  /// Resolves the jump host's name on `blocking`.
  SessionTask(Strand strand, support::BlockingPool& blocking);
  static boost::asio::awaitable<void> run(std::shared_ptr<SessionTask> self, ConnectRequest request,
                                          Completion<support::Result<void>> connected);
  boost::asio::awaitable<support::Result<void>> establish(const ConnectRequest& request);
  boost::asio::awaitable<void> serve();
  /// One try of every channel and request; true when something moved.
  bool pass();
  bool another_pass() const;
  bool finished() const;
  /// Waits for the socket in `directions`, or for a wake-up.
  boost::asio::awaitable<void> wait(int directions);
  void abandon_everything();
  void free_session();
  /// Hands a request made of `step` (one try, none while it would block) and `abandon` (its
  /// result when the session is gone) to the task. Not a coroutine: see SubmitRequest.
  template <class T, class Step, class Abandon>
  boost::asio::awaitable<T> call(Step step, Abandon abandon);

  Strand strand_;
  support::BlockingPool& blocking_;
  // Outlives the session, which it serves.
  PacketMemory memory_;
  boost::asio::ip::tcp::socket socket_;
  LIBSSH2_SESSION* session_ = nullptr;
  CallGate gate_;
  // The loop's wake-up: a timer that never expires, cancelled to wake the loop. Its pending
  // wait belongs to the runtime, which drops it (and the loop's hold on this task) when it
  // stops; a wake-up of our own would keep the task, and its socket, alive for ever then.
  boost::asio::steady_timer wake_timer_;
  // A wake-up came while the loop was not waiting.
  bool woken_ = false;
  // A wait for the socket in that direction is under way; it wakes the loop when it ends.
  bool read_wait_armed_ = false;
  bool write_wait_armed_ = false;
  bool released_ = false;
  // The loop has ended: requests handed in from now on fail at once.
  bool ended_ = false;
  std::optional<int> gone_;
  std::string gone_text_;
  std::deque<std::unique_ptr<Request>> requests_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

}  // namespace quillfen::client_modules::backends::ssh
