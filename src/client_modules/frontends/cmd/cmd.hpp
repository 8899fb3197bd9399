#pragma once
/// The command frontend: the client's side of the command protocol, for the schemes "unix"
/// and "tcp".

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/byte_stream.hpp"
#include "client_modules/mod/module_args.hpp"
#include "support/report.hpp"
#include "support/url.hpp"

namespace quillfen::client_modules::frontends::cmd {

/// The socket kinds of the two schemes; the URL itself does not matter.
support::Result<std::string> resolve_tcp_socket_kind(support::Url url);
support::Result<std::string> resolve_unix_socket_kind(support::Url url);

/// Reads `CmdArgs`, opens the span `handle_connection` and runs the exchange. Returns only
/// with an error: the server's `Exit` ends the process.
boost::asio::awaitable<support::Result<void>> cmd_frontend(mod::ByteStream stream,
                                                           mod::ArgsValue args);

/// Sends `Command`, then forwards standard input as `Stdin` chunks and the server's output to
/// the standard streams until `Exit` ends the process or an error ends the exchange.
boost::asio::awaitable<support::Result<void>> handle_connection(mod::ByteStream stream,
                                                                std::string command,
                                                                std::optional<std::string> user);

}  // namespace quillfen::client_modules::frontends::cmd
