#pragma once
/// End-to-end harness for the server: runs the real binary, speaks the protocol to it through
/// the protocol library, and looks at the server process through /proc.

#include <sys/types.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listening.hpp"
#include "poll_until.hpp"
#include "process.hpp"
#include "protocol/message_stream.hpp"
#include "protocol/protocol.hpp"
#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quillfen::server::test {

using namespace std::chrono_literals;
/// Generous: the sanitizer build on a loaded two-core machine is slow.
inline constexpr auto deadline = 30s;

using common::test::TempDir;

using common::test::ServerOptions;
using common::test::ServerProcess;

/// A server on a Unix socket in its own directory, waited for until it listens.
struct UnixServer {
  explicit UnixServer(std::vector<std::string> extra_args = {"-l", "4"},
                      std::optional<std::string> path = std::nullopt);
  TempDir dir;
  std::string socket_path;
  ServerProcess process;
};

using common::test::unix_listening;

/// Creates the file at `path` when it goes: the release of a command that waits for that file,
/// so that a test that fails before it releases the command leaves no shell behind.
struct Release {
  std::string path;
  ~Release();
};

/// Occurrences of `needle` in `text`.
std::size_t count(std::string_view text, std::string_view needle);

/// What a client saw of one exchange.
struct Transcript {
  enum class End { exit, end_of_stream, error, timeout };
  std::vector<protocol::Protocol> messages;  // Exit included
  End end = End::timeout;
  std::string error;

  std::optional<std::int32_t> exit_code() const;
  std::string stdout_text() const;
  std::string stderr_text() const;
  /// Sizes of the Stdout messages, in order, the empty one included.
  std::vector<std::size_t> stdout_sizes() const;
};

/// A protocol client over a Unix or TCP connection, driven synchronously.
class Client {
 public:
  static Client unix_socket(const std::string& path);
  static Client tcp(const std::string& address, std::uint16_t port);
  Client(Client&&) noexcept;
  ~Client();

  bool connected() const { return connected_; }
  void send(protocol::Protocol message);
  /// Writes bytes as they are, for frames no encoder would make.
  void send_raw(const std::vector<std::uint8_t>& data);
  /// Ends the client's side of the stream; the server's side stays readable.
  void shutdown_send();
  /// The next message, error or end of stream; none at the deadline.
  std::optional<protocol::Received> receive(std::chrono::milliseconds limit = deadline);
  /// Receives until Exit, the end of the stream or an error.
  Transcript finish(std::chrono::milliseconds limit = deadline);
  /// Sends a Command and the input chunks, then finishes.
  Transcript run(const std::string& command, std::optional<std::string> user = std::nullopt,
                 const std::vector<std::string>& input = {});
  void close();

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state, bool connected);
  std::unique_ptr<State> state_;
  bool connected_;
};

std::vector<std::uint8_t> bytes(std::string_view text);

/// Descriptors open in process `pid`.
std::size_t open_descriptors(pid_t pid);
/// Children of `pid` that have ended and are not reaped.
std::size_t zombie_children(pid_t pid);
/// Children of `pid`, running or not reaped.
std::size_t child_processes(pid_t pid);
/// Waits until `condition` holds; false at the deadline.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = deadline);
using common::test::listening_tcp;
using common::test::TcpListening;
/// Whether ::1 can be used on this machine.
bool have_ipv6_loopback();

inline std::string server_binary() { return common::test::server_path(); }
std::string probe_binary();
using common::test::copy_executable;

using common::test::poll_until;
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit) {
  return poll_until(std::function<bool()>(std::forward<F>(condition)), limit);
}

}  // namespace quillfen::server::test
