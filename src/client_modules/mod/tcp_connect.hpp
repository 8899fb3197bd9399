#pragma once
/// A TCP connection to a host and port, as the client makes every one of its own: to the
/// target of a raw backend and to an SSH jump host alike.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/blocking_pool.hpp"
#include "support/report.hpp"
#include "support/url.hpp"

namespace quillfen::client_modules::mod {

/// The host text and explicit port of a URL with a TCP socket.
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};

/// Errors: "Failed to get host" for a URL without a host, "Failed to get port" for one without
/// a port.
support::Result<HostAndPort> host_and_port(const support::Url& url);

/// Connects a socket on the caller's executor: to a literal address (IPv4, or IPv6 in
/// brackets) directly, otherwise to each address the system resolver gives for the name (on
/// `blocking`), in its order, until one connects. Errors: the last attempt's system
/// error, the resolver's error, or "could not resolve to any address".
boost::asio::awaitable<support::Result<boost::asio::ip::tcp::socket>> connect_host(
    support::BlockingPool& blocking, const std::string& host, std::uint16_t port);

}  // namespace quillfen::client_modules::mod
