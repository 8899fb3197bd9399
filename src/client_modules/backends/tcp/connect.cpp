/*
 * Opens a TCP connection to a host and port: a literal address is used as is, any other host goes
 * through the system resolver on the blocking pool, and connect_any then tries the endpoints in
 * order until one connects. host_and_port pulls the two parts out of a URL beforehand.
 */
#include "client_modules/backends/tcp/connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_modules/mod/runtime.hpp"

namespace quillfen::client_modules::backends::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::fail;
using support::Report;
using support::Result;

namespace {

// An IPv4 address, or an IPv6 address in brackets, needs no resolver.
std::optional<asio::ip::address> literal_address(const std::string& host) {
  boost::system::error_code ec;
  // Only a bracketed text is tried as IPv6, so an unbracketed IPv6 address goes to the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return asio::ip::address(v4);
  return std::nullopt;
}

// The system resolver, in its own order. Blocking: call it on the blocking pool.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // errno is cleared so that Report::from_gai sees only a system error set by this call.
  errno = 0;
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return Unexpected(Report::from_gai(code, errno));
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Other families are skipped, so each copied address is an IPv4 or IPv6 one that the
    // endpoint's storage holds.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

asio::awaitable<Result<tcp::socket>> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  // A name that resolves only to other families ends here with no address to try.
  if (endpoints.empty()) co_return fail("could not resolve to any address");
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    // A fresh socket per endpoint; a failed one is dropped and only the last error is reported, so
    // two refused endpoints give the second one's refusal.
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return Unexpected(Report::from_error_code(last));
}

}  // namespace

Result<HostAndPort> host_and_port(const support::Url& url) {
  auto host = url.host_str();
  if (!host) return fail("Failed to get host");
  const auto port = url.port();
  if (!port) return fail("Failed to get port");
  return HostAndPort{std::move(*host), *port};
}

asio::awaitable<Result<tcp::socket>> connect_host(const std::string& host, std::uint16_t port) {
  if (auto address = literal_address(host)) {
    const std::vector<tcp::endpoint> only{tcp::endpoint(*address, port)};
    co_return co_await connect_any(only);
  }
  // The lambda holds host and port by reference, which stays valid because this frame waits for it
  // to finish.
  auto endpoints = co_await mod::run_blocking([&] { return resolve(host, port); });
  if (!endpoints) co_return Unexpected(std::move(endpoints).error());
  co_return co_await connect_any(*endpoints);
}

}  // namespace quillfen::client_modules::backends::tcp
