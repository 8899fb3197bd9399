#pragma once
/// The TCP addresses of a URL's host and port, for the server's listener and the client's
/// connections alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/report.hpp"

namespace quillfen::support {

/// The host text without the brackets a URL writes around an IPv6 address, which are no part
/// of the address.
std::string_view bare_host(std::string_view host);

/// The IPv4 or IPv6 address that `host` (brackets allowed) writes literally; none for a name.
std::optional<boost::asio::ip::address> literal_address(std::string_view host);

/// The endpoints of `host` and `port` in the order they are to be tried: the literal address
/// alone, or every IPv4 and IPv6 address the system resolver gives for the name, in its order.
/// Blocking for a name: call it on the blocking pool. Errors: the resolver's.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_tcp(std::string_view host,
                                                                std::uint16_t port);

}  // namespace quillfen::support
