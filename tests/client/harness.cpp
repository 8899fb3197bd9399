/*
 * Runs the client binary as a child process with its output captured in files, and plays the other
 * end of its connection over real sockets. ClientProcess starts the child when constructed, and
 * wait collects its status and output. Listener or RefusingPort gives the client an address to
 * reach, and Listener::accept yields a Peer that reads and writes length-prefixed CBOR frames.
 * Every blocking step goes through wait_fd, so a stalled step fails the test after hang_limit
 * instead of hanging it. ListeningServer starts the real server instead and stops it on
 * destruction.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "listening.hpp"
#include "proc_entries.hpp"
#include "process.hpp"
#include "protocol/cbor.hpp"

namespace quillfen::client::test {

namespace {

// Returns true once fd is ready for events, and false on timeout or on any poll error other than
// EINTR. Each EINTR restarts the full timeout, so the total wait can exceed hang_limit.
bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  // poll takes milliseconds: the 60-second hang_limit becomes 60000.
  const int ms = static_cast<int>(std::chrono::milliseconds(hang_limit).count());
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string client_binary() { return QUILLFEN_CLIENT_PATH; }

namespace {

/// The environment of the programs started here: NO_COLOR=1, then `changes`.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  // NO_COLOR=1 is placed ahead of the caller's changes before the list goes to environment_with.
  std::vector<std::string> all{"NO_COLOR=1"};
  all.insert(all.end(), changes.begin(), changes.end());
  return common::test::environment_with(all);
}

/// Starts `command`, failing the test when it cannot.
std::optional<common::test::Child> start(const common::test::Command& command) {
  try {
    // A runtime_error from starting the process becomes a test failure and an empty optional,
    // which wait then treats as a client that never ran.
    return std::optional<common::test::Child>(std::in_place, command);
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
    return std::nullopt;
  }
}

}  // namespace

ClientProcess::ClientProcess(const TempDir& dir, const std::vector<std::string>& args,
                             ClientOptions options) {
  // Each ClientProcess in the test program gets its own number (client-out-1 and client-err-1,
  // then -2), so several clients sharing one TempDir keep separate files.
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  out_path_ = dir.file("client-out-" + tag);
  err_path_ = dir.file("client-err-" + tag);

  // The Command starts from the wrapper's words, then gets the binary and the args appended. So
  // wrapper {"taskset", "-c", "0"} with args {url, "true"} runs taskset -c 0 <client> url true.
  common::test::Command command(options.wrapper);
  command.argv.push_back(options.binary.value_or(client_binary()));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = child_environment(options.env);
  command.input = options.input;
  // With stdout_fd set, the child never writes out_path_, so wait's result.out comes from a file
  // this process did not fill.
  command.output = options.stdout_fd >= 0 ? common::test::Output::descriptor(options.stdout_fd)
                                          : common::test::Output::file(out_path_);
  command.error = common::test::Output::file(err_path_);
  child_ = start(command);
}

ClientResult ClientProcess::wait() {
  ClientResult result;
  // A client that failed to start yields the defaults, status -1 and empty text, without waiting.
  if (!child_) return result;
  const auto done = child_->wait(hang_limit);
  // Once child_ is reset, a second call to wait returns the default result instead of waiting
  // again.
  child_.reset();
  // A timeout is reported, but the status and both files are still read, so the test also sees
  // what the client wrote before the deadline.
  if (done.timed_out) ADD_FAILURE() << "client did not exit";
  result.status = done.status();
  result.out = read_text_file(out_path_);
  result.err = read_text_file(err_path_);
  return result;
}

ClientResult run_client(const std::vector<std::string>& args, ClientOptions options) {
  TempDir dir;
  // Locals are destroyed in reverse order, so client goes before dir. wait has read both files
  // before either is destroyed.
  ClientProcess client(dir, args, std::move(options));
  return client.wait();
}

ListeningServer::ListeningServer(const std::string& url) {
  common::test::ServerOptions options;
  options.args = {url};
  options.stop = common::test::Stop::interrupt;
  options.errors_in_log = true;
  try {
    server_.emplace(std::move(options));
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
    return;
  }
  // An empty port_ means the server did not listen within hang_limit; ready() reports exactly
  // this.
  port_ = server_->wait_listening(url, hang_limit);
  if (!port_) ADD_FAILURE() << "server did not start listening:\n" << log();
}

ListeningServer::~ListeningServer() {
  // Only a server that was started is stopped. A stop that overruns hang_limit is recorded as a
  // failure rather than thrown out of the destructor.
  if (server_ && !server_->stop(hang_limit)) ADD_FAILURE() << "server did not stop";
}

Peer::~Peer() { close(); }

void Peer::close() {
  // Resetting fd_ to -1 lets close run twice, explicitly and then from the destructor, without
  // closing the same number again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops until exactly n bytes have arrived. A close before the first byte is the ordinary end of
// the stream and stays silent. A close after some bytes fails the test. ECONNRESET returns false
// silently at any point.
bool Peer::read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (!wait_fd(fd_, POLLIN)) {
      ADD_FAILURE() << "peer read timed out";
      return false;
    }
    const ssize_t r = ::read(fd_, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECONNRESET) return false;
    if (r <= 0) {
      if (got != 0) ADD_FAILURE() << "stream ended inside a frame";
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> Peer::read_frame() {
  std::uint8_t head[4];
  if (!read_exact(head, 4)) return std::nullopt;
  // Big-endian length: the head bytes 00 00 01 02 give 258.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | head[3];
  // A zero length gives an empty payload and reads nothing more.
  std::vector<std::uint8_t> payload(length);
  if (length > 0 && !read_exact(payload.data(), length)) {
    ADD_FAILURE() << "stream ended inside a payload";
    return std::nullopt;
  }
  return payload;
}

std::optional<protocol::Protocol> Peer::read_message() {
  auto payload = read_frame();
  if (!payload) return std::nullopt;
  // A decode failure fails the test, then returns none just like the end of the stream.
  auto message = protocol::protocol_from_cbor(*payload);
  if (!message) {
    ADD_FAILURE() << "bad frame from the client: " << message.error().text;
    return std::nullopt;
  }
  return std::move(*message);
}

void Peer::send_raw(const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!wait_fd(fd_, POLLOUT)) {
      ADD_FAILURE() << "peer write timed out";
      return;
    }
    // MSG_NOSIGNAL makes a send to a connection the client has closed return an error instead of
    // raising SIGPIPE in the test process. A partial send advances sent, and the loop continues.
    const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ADD_FAILURE() << "peer write: " << std::strerror(errno);
      return;
    }
    sent += static_cast<std::size_t>(r);
  }
}

std::vector<std::uint8_t> frame_bytes(const protocol::Protocol& message) {
  const auto payload = protocol::protocol_to_cbor(message);
  std::vector<std::uint8_t> frame(4 + payload.size());
  // Writes payload.size() as four big-endian bytes: i=0 shifts by 24 for the high byte, and i=3 by
  // 0. A 300-byte payload gives 00 00 01 2C.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(payload.size() >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

void Peer::send(const protocol::Protocol& message) { send_raw(frame_bytes(message)); }

// Returns quietly on end of stream or on any read error. It fails the test only when nothing, not
// even the close, arrives within hang_limit.
void Peer::drain() {
  std::uint8_t buffer[65536];
  for (;;) {
    if (!wait_fd(fd_, POLLIN)) {
      ADD_FAILURE() << "client did not close the connection";
      return;
    }
    const ssize_t r = ::read(fd_, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

Listener Listener::unix_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof(sun_path) - 1 bytes, so the zero-initialised last byte keeps the name
  // terminated.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  // A Unix socket has no port, so the port is 0.
  return Listener(fd, 0);
}

namespace {

/// A TCP socket bound to `address` ("127.0.0.1" or "::1") on a port the system picks, and the
/// port; none when the address is absent.
std::optional<std::pair<int, std::uint16_t>> bind_loopback(const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  // sin_port and sin6_port stay zero, so bind lets the system choose a free port. A bind failure,
  // such as "::1" on a host without that address, returns none.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  // getsockname writes the bound address back into storage, and ntohs turns the port that the
  // system chose into host order.
  const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return std::pair{fd, port};
}

}  // namespace

std::optional<Listener> Listener::tcp(const std::string& address) {
  const auto bound = bind_loopback(address);
  if (!bound) return std::nullopt;
  if (::listen(bound->first, 8) != 0) {
    ::close(bound->first);
    return std::nullopt;
  }
  return Listener(bound->first, bound->second);
}

// The socket is bound but listen is never called, so connections to the port are refused while the
// port stays reserved.
std::optional<RefusingPort> RefusingPort::tcp(const std::string& address) {
  const auto bound = bind_loopback(address);
  if (!bound) return std::nullopt;
  return RefusingPort(bound->first, bound->second);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Peer Listener::accept() {
  // Waiting for readiness first makes a client that never connects fail the test after hang_limit
  // instead of blocking accept forever.
  if (!wait_fd(fd_, POLLIN)) {
    ADD_FAILURE() << "no connection from the client";
    return Peer(-1);
  }
  return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    // A linear congruential step, modulo 2^32. Each byte is the top 8 bits, because the low bits
    // of such a generator cycle with short periods. With seed 1, the first x is 1015568748, so the
    // first byte is 60.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// Counts the entries of the process's task directory through proc_entries, one entry per thread.
std::size_t thread_count(pid_t pid) { return common::test::proc_entries(pid, "task"); }

}  // namespace quillfen::client::test
