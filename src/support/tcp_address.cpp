/*
 * Turns the host text of a URL plus a port into TCP endpoints. bare_host strips the IPv6 brackets,
 * literal_address tries the text as an IPv4 and then as an IPv6 address, and resolve_tcp returns
 * such a literal as its only endpoint without calling the resolver. For a name it asks getaddrinfo
 * for stream sockets of any family and keeps the IPv4 and IPv6 results in the order returned.
 */
#include "support/tcp_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quillfen::support {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string_view bare_host(std::string_view host) {
  // "[]" becomes the empty string, while "[::1" without its closing bracket is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<asio::ip::address> literal_address(std::string_view host) {
  const std::string bare(bare_host(host));
  boost::system::error_code ec;
  // The same error code serves both attempts, because the IPv6 parse overwrites it.
  const auto v4 = asio::ip::make_address_v4(bare, ec);
  if (!ec) return asio::ip::address(v4);
  const auto v6 = asio::ip::make_address_v6(bare, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

Result<std::vector<tcp::endpoint>> resolve_tcp(std::string_view host, std::uint16_t port) {
  if (const auto address = literal_address(host)) return std::vector{tcp::endpoint(*address, port)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(bare_host(host));
  // The port goes in as a numeric service, so the resolver writes it into every returned sockaddr.
  const std::string service = std::to_string(port);
  // errno is cleared so that from_gai sees only a value this call set.
  errno = 0;
  const int code = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return Unexpected(Report::from_gai(code, errno));
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries of any other family are skipped, so the vector can come back empty.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // The sockaddr bytes, port included, are copied straight into the endpoint's storage.
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

}  // namespace quillfen::support
