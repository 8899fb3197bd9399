#include "client_modules/backends/unix/unix.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/unix_path.hpp"

namespace quillfen::client_modules::backends::unix {

namespace asio = boost::asio;
using support::fail;
using support::Report;
using support::Result;

namespace {

asio::awaitable<Result<asio::local::stream_protocol::socket>> connect_path(
    const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    co_return fail("paths must not contain interior null bytes");
  }
  QUILLFEN_CO_TRY_VOID(support::check_unix_path_length(path));

  using Socket = asio::local::stream_protocol::socket;
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(asio::local::stream_protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) co_return Unexpected(Report::from_error_code(ec));
  // Asio would take EAGAIN from connect for a connection in progress, and then find the socket
  // writable but never connected. From a Unix socket it means a full backlog: no connection
  // follows, and the error is the answer.
  const asio::local::stream_protocol::endpoint endpoint(path);
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
      0) {
    co_return std::move(socket);
  }
  // A connect that a signal interrupted goes on as one in progress.
  if (errno != EINPROGRESS && errno != EINTR) co_return Unexpected(Report::from_errno());
  auto [waited] =
      co_await socket.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (waited) co_return Unexpected(Report::from_error_code(waited));
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    co_return Unexpected(Report::from_errno());
  }
  if (pending != 0) co_return Unexpected(Report::from_errno(pending));
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<void>> connect_raw_unix(support::Url url, mod::ArgsValue args,
                                               mod::Frontend frontend) {
  auto socket = (co_await connect_path(url.path())).context("Failed to connect to unix socket");
  if (!socket) co_return Unexpected(std::move(socket).error());
  co_return co_await frontend(mod::ByteStream::from_socket(std::move(*socket)), std::move(args));
}

}  // namespace quillfen::client_modules::backends::unix
