#include "bin/server/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "bin/server/session.hpp"
#include "support/fault.hpp"
#include "support/log.hpp"
#include "support/tcp_address.hpp"
#include "support/unique_fd.hpp"
#include "support/unix_path.hpp"

namespace quillfen::server {
namespace asio = boost::asio;
namespace log = support::log;
using support::Report;
using support::Result;
using support::run_blocking;
using support::UniqueFd;

namespace {

constexpr int backlog = 1024;

Result<UniqueFd> stream_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Unexpected(Report::from_errno());
  return fd;
}

Result<void> start_listening(const UniqueFd& fd) {
  if (::listen(fd.get(), backlog) != 0) return Unexpected(Report::from_errno());
  return {};
}

/// The mode a Unix socket file is created with.
enum class CreatedFor {
  mask,   // what the process's file-creation mask gives: the final mode
  owner,  // the owner alone, until the caller sets the final mode
};

/// A Unix socket bound to `path` but not listening yet, so that it refuses every connection.
Result<UniqueFd> bind_unix(const std::string& path, CreatedFor created_for) {
  QUILLFEN_TRY_VOID(support::check_unix_path_length(path));
  // An empty path, or one starting with NUL, would name an abstract socket: no file, so no
  // permission check, and any local process could connect.
  if (path.empty()) return Unexpected(Report::from_errno(ENOENT));
  if (path.find('\0') != std::string::npos) return Unexpected(Report::from_errno(EINVAL));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  QUILLFEN_TRY(UniqueFd fd, stream_socket(AF_UNIX));
  // A file that is to get another mode lets only the owner in until it has it: a connect
  // checks the mode before it finds whether the socket listens, so a wider mode for even a
  // moment would let another user in. The mask belongs to the process, but narrowing it for
  // this one call is safe: no other thread creates a file now (no session, and so no child,
  // exists before this socket listens, and the other threads are idle), and a file created
  // meanwhile would only come out more private.
  const bool narrow = created_for == CreatedFor::owner;
  const mode_t process_mask = narrow ? ::umask(077) : 0;
  const int bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
  const int bind_error = errno;
  if (narrow) ::umask(process_mask);
  if (bound != 0) return Unexpected(Report::from_errno(bind_error));
  return fd;
}

Result<UniqueFd> listen_tcp(const asio::ip::tcp::endpoint& endpoint) {
  QUILLFEN_TRY(UniqueFd fd, stream_socket(endpoint.protocol().family()));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Unexpected(Report::from_errno());
  }
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return Unexpected(Report::from_errno());
  }
  QUILLFEN_TRY_VOID(start_listening(fd));
  return fd;
}

Result<UniqueFd> bind_tcp(const std::vector<asio::ip::tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return support::fail("could not resolve to any address");
  std::optional<Report> last;
  for (const auto& e : endpoints) {
    auto fd = listen_tcp(e);
    if (fd) return fd;
    last = std::move(fd).error();
  }
  return Unexpected(std::move(*last));
}

/// The listener registered with the main thread's context; the system error when the runtime
/// refuses it (the socket is then closed).
template <class Acceptor>
Result<Acceptor> registered_acceptor(asio::io_context& io,
                                     const typename Acceptor::protocol_type& protocol,
                                     UniqueFd fd) {
  Acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) return Unexpected(Report::from_error_code(ec));
  fd.release();
  return acceptor;
}

void on_task_end(std::exception_ptr error) {
  // Sessions report their own errors as values; an exception is our own fault.
  if (error) support::fatal_exception(error);
}

template <class Acceptor>
asio::awaitable<Result<void>> accept_loop(ServerRuntime& runtime, Acceptor& acceptor) {
  for (std::int32_t thread_id = 0;;) {
    // The connection is registered with the worker context that will run its session.
    const asio::any_io_executor worker = runtime.next_worker();
    auto [ec, socket] = co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    // Out of descriptors or a peer that has gone already: the loop never ends on an error.
    if (ec) continue;
    log::info("Accepted connection", {{"thread_id", thread_id}});
    asio::co_spawn(worker, connection_task(std::move(socket), thread_id, runtime.blocking()),
                   on_task_end);
    thread_id = next_thread_id(thread_id);
  }
}

}  // namespace

std::int32_t next_thread_id(std::int32_t id) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u);
}

asio::awaitable<Result<void>> run_unix_listener(ServerRuntime& runtime, std::string path,
                                                std::optional<std::uint32_t> permission) {
  co_await run_blocking(runtime.blocking(), [&path] {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    return 0;
  });
  log::info("Listening on: " + path);
  // Without a permission the file keeps the mode binding gives it, which is then final.
  QUILLFEN_CO_TRY(UniqueFd fd, bind_unix(path, permission ? CreatedFor::owner : CreatedFor::mask)
                                   .context("Failed to bind to socket"));
  if (permission) {
    const auto mode = static_cast<mode_t>(*permission & 07777);
    // Not through a link: the path may sit in a directory others can write, and whoever swaps
    // it for a link must not get another file's mode changed.
    const int err = co_await run_blocking(runtime.blocking(), [&path, mode] {
      return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    });
    if (err != 0) {
      co_return Unexpected(Report::from_errno(err).context("Failed to set permissions"));
    }
  }
  QUILLFEN_CO_TRY_VOID(start_listening(fd).context("Failed to bind to socket"));
  QUILLFEN_CO_TRY(auto acceptor, registered_acceptor<asio::local::stream_protocol::acceptor>(
                                     runtime.io(), asio::local::stream_protocol(), std::move(fd))
                                     .context("Failed to bind to socket"));
  co_return co_await accept_loop(runtime, acceptor);
}

asio::awaitable<Result<void>> run_tcp_listener(ServerRuntime& runtime, std::string host,
                                               std::uint16_t port) {
  log::info("Listening on: " + host + ":" + std::to_string(port));
  auto endpoints = co_await run_blocking(
      runtime.blocking(), [&host, port] { return support::resolve_tcp(host, port); });
  if (!endpoints)
    co_return Unexpected(std::move(endpoints).error().context("Failed to bind to socket"));
  QUILLFEN_CO_TRY(UniqueFd fd, bind_tcp(*endpoints).context("Failed to bind to socket"));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const auto protocol = bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  QUILLFEN_CO_TRY(auto acceptor, registered_acceptor<asio::ip::tcp::acceptor>(
                                     runtime.io(), protocol, std::move(fd))
                                     .context("Failed to bind to socket"));
  co_return co_await accept_loop(runtime, acceptor);
}

}  // namespace quillfen::server
