#include "client_modules/backends/unix/unix.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillfen::client_modules::backends::unix {

namespace asio = boost::asio;
using support::fail;
using support::Report;
using support::Result;

namespace {

// The portable limit: FreeBSD's sun_path holds 104 bytes, the final NUL included.
constexpr std::size_t max_path_length = 104;

asio::awaitable<Result<asio::local::stream_protocol::socket>> connect_path(
    const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    co_return fail("paths must not contain interior null bytes");
  }
  if (path.size() >= max_path_length) co_return fail("path must be shorter than SUN_LEN");
  static_assert(sizeof(sockaddr_un::sun_path) >= max_path_length);

  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Report::from_error_code(ec));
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
