/*
 * The raw-tcp backend: parses host and port from the URL, connects through the runtime found from
 * the current executor, and hands the socket as a ByteStream to the frontend.
 */
#include "client_modules/backends/tcp/tcp.hpp"

#include <boost/asio/this_coro.hpp>

#include "client_modules/mod/runtime.hpp"
#include "client_modules/mod/tcp_connect.hpp"

namespace quillfen::client_modules::backends::tcp {

namespace asio = boost::asio;
using support::Result;

asio::awaitable<Result<void>> connect_raw_tcp(support::Url url, mod::ArgsValue args,
                                              mod::Frontend frontend) {
  QUILLFEN_CO_TRY(const mod::HostAndPort address, mod::host_and_port(url));
  mod::ClientRuntime& runtime = mod::ClientRuntime::of(co_await asio::this_coro::executor);
  // Only connection errors get this context; the frontend's result comes back unchanged.
  auto socket = (co_await mod::connect_host(runtime.blocking_pool(), address.host, address.port))
                    .context("Failed to connect to tcp socket");
  if (!socket) co_return Unexpected(std::move(socket).error());
  co_return co_await frontend(mod::ByteStream::from_socket(std::move(*socket)), std::move(args));
}

}  // namespace quillfen::client_modules::backends::tcp
