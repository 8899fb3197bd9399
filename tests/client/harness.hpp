#pragma once
// Test harness: runs the real client binary as a child process and plays a server on a real
// socket with the protocol library, so that every exchange crosses the wire.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "process.hpp"
#include "protocol/protocol.hpp"
#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quillfen::client::test {

using common::test::Input;
using common::test::read_file;
using common::test::read_text_file;
using common::test::TempDir;
using common::test::write_file;

struct ClientOptions {
  /// The client's standard input.
  Input input;
  /// When set, the child's standard output is this descriptor instead of a file.
  int stdout_fd = -1;
  /// Environment changes: NAME=value sets NAME, a bare NAME removes it; NO_COLOR=1 is always
  /// set first.
  std::vector<std::string> env;
  /// A command line that runs the client (prlimit, taskset, setpriv ...).
  std::vector<std::string> wrapper;
  /// The client binary to run; none for the one built here.
  std::optional<std::string> binary;
};

struct ClientResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// A running client; its standard output and error go to files of `dir`.
class ClientProcess {
 public:
  ClientProcess(const TempDir& dir, const std::vector<std::string>& args,
                ClientOptions options = {});
  // A client that still runs is killed when this is destroyed.
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  /// Waits for the exit (failing the test after a generous deadline, then killing it).
  ClientResult wait();
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::optional<common::test::Child> child_;
  std::string out_path_;
  std::string err_path_;
};

/// Runs the client to its end with nothing listening anywhere.
ClientResult run_client(const std::vector<std::string>& args, ClientOptions options = {});

/// The threads of process `pid` now; 0 when the system does not say.
std::size_t thread_count(pid_t pid);

/// Path of the client binary under test.
std::string client_binary();

/// How long any single wait of a test may take before it counts as a hang.
inline constexpr std::chrono::seconds hang_limit{60};

/// One accepted connection, read and written with blocking calls bounded by hang_limit.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer(const Peer&) = delete;

  /// The next frame's payload, or none at the end of the stream.
  std::optional<std::vector<std::uint8_t>> read_frame();
  /// The next message; none at the end of the stream. A bad frame fails the test.
  std::optional<protocol::Protocol> read_message();
  void send(const protocol::Protocol& message);
  void send_raw(const std::vector<std::uint8_t>& bytes);
  /// Reads and drops everything until the client closes its end.
  void drain();
  void close();

 private:
  bool read_exact(std::uint8_t* out, std::size_t n);
  int fd_;
};

/// A listening socket: Unix-domain at a path, or TCP on a loopback address.
class Listener {
 public:
  static Listener unix_socket(const std::string& path);
  /// Binds `address` ("127.0.0.1" or "::1") on a free port; none when the address is absent.
  static std::optional<Listener> tcp(const std::string& address);
  ~Listener();
  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
  }
  Listener(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  Peer accept();

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_ = 0;
};

/// A TCP port on a loopback address where connections are refused: bound, so that nobody else
/// takes it while this is held, and never listening.
class RefusingPort {
 public:
  /// On `address` ("127.0.0.1" or "::1"); none when the address is absent.
  static std::optional<RefusingPort> tcp(const std::string& address);
  ~RefusingPort();
  RefusingPort(RefusingPort&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    other.fd_ = -1;
  }
  RefusingPort(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  RefusingPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

/// The real server, listening on `url` ("unix://..." or "tcp://..."), its standard error in its
/// log; ready once its socket listens. Stopped with SIGINT when destroyed, as from a terminal.
class ListeningServer {
 public:
  explicit ListeningServer(const std::string& url);
  ~ListeningServer();
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;
  /// Whether it came up listening.
  bool ready() const { return port_.has_value(); }
  /// The TCP port it listens on, also the one the system chose for port 0; 0 on a Unix socket
  /// or when it is not ready.
  std::uint16_t port() const { return port_.value_or(0); }
  std::string log() const { return server_ ? server_->log() : std::string(); }

 private:
  std::optional<common::test::ServerProcess> server_;
  std::optional<std::uint16_t> port_;
};

/// The whole frame of a message: 4-byte big-endian length, then the CBOR payload.
std::vector<std::uint8_t> frame_bytes(const protocol::Protocol& message);

/// Bytes 0, 1, 2, ... of a repeating pattern that no chunking can line up by chance.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace quillfen::client::test
