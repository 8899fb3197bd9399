/*
 * Turns a URL into host and port and opens a TCP socket to them. connect_host connects to a
 * literal address directly; for a name it runs the resolver on the blocking pool, so the
 * coroutine's thread is not held. Both paths end in connect_any, which tries the addresses in
 * order.
 */
#include "client_modules/mod/tcp_connect.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/tcp_address.hpp"

namespace quillfen::client_modules::mod {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::fail;
using support::Report;
using support::Result;

namespace {

// Each attempt uses a fresh socket on the caller's executor; a failed attempt's error replaces the
// one before, so only the last is reported.
asio::awaitable<Result<tcp::socket>> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) co_return fail("could not resolve to any address");
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    // as_tuple hands back the error code as a value instead of throwing it.
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return Unexpected(Report::from_error_code(last));
}

}  // namespace

// No default port is filled in: a URL without an explicit port fails.
Result<HostAndPort> host_and_port(const support::Url& url) {
  auto host = url.host_str();
  if (!host) return fail("Failed to get host");
  const auto port = url.port();
  if (!port) return fail("Failed to get port");
  return HostAndPort{std::move(*host), *port};
}

asio::awaitable<Result<tcp::socket>> connect_host(support::BlockingPool& blocking,
                                                  const std::string& host, std::uint16_t port) {
  // A literal address gives a single endpoint and needs neither the resolver nor a pool thread.
  if (auto address = support::literal_address(host)) {
    const std::vector<tcp::endpoint> only{tcp::endpoint(*address, port)};
    co_return co_await connect_any(only);
  }
  // The lambda reads host and port by reference while this coroutine waits, so the caller's host
  // string must outlive the call.
  auto endpoints =
      co_await support::run_blocking(blocking, [&] { return support::resolve_tcp(host, port); });
  // The resolver's error is returned unchanged.
  if (!endpoints) co_return Unexpected(std::move(endpoints).error());
  co_return co_await connect_any(*endpoints);
}

}  // namespace quillfen::client_modules::mod
