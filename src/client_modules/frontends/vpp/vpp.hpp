#pragma once
/// The VPP frontend, for the scheme "vpp": one command sent to a VPP command-line socket and
/// its answer printed.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/byte_stream.hpp"
#include "client_modules/mod/module_args.hpp"
#include "support/report.hpp"
#include "support/url.hpp"

namespace quillfen::client_modules::frontends::vpp {

/// "tcp" when the URL has a host and a port, "unix" when it has no port (a host without a
/// port is ignored), the error "Invalid URL" for a port without a host.
support::Result<std::string> resolve_vpp_socket_kind(support::Url url);

/// Reads `VppArgs` ("Failed to parse args" over the reader's error, the stream unused) and
/// runs `vpp_exchange` with the command words joined by single blanks.
boost::asio::awaitable<support::Result<void>> vpp_frontend(mod::ByteStream stream,
                                                           mod::ArgsValue args);

}  // namespace quillfen::client_modules::frontends::vpp
