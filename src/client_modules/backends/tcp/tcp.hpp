#pragma once
/// The "raw-tcp" backend: a TCP connection to the URL's host and port.

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/registry.hpp"

namespace quillfen::client_modules::backends::tcp {

/// Connects to a literal address directly, or to each address a name resolves to in turn
/// (resolved on the blocking pool), and hands the connection to `frontend`. Errors: "Failed
/// to get host", "Failed to get port", "Failed to connect to tcp socket" over the cause.
boost::asio::awaitable<support::Result<void>> connect_raw_tcp(support::Url url, mod::ArgsValue args,
                                                              mod::Frontend frontend);

}  // namespace quillfen::client_modules::backends::tcp
