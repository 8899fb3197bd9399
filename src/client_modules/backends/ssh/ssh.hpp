#pragma once
/// The SSH backends "ssh-unix" and "ssh-tcp": the socket is reached through a channel that a
/// jump host opens onward.

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/registry.hpp"

namespace quillfen::client_modules::backends::ssh {

/// Logs in to the jump host and opens a direct-streamlocal channel to the URL's path as
/// spelled; the channel is the frontend's stream. After a frontend that succeeded the session
/// disconnects; after one that failed it is released without. Errors: those of the set-up,
/// the library's text of a channel open or disconnect that failed, the frontend's unchanged.
boost::asio::awaitable<support::Result<void>> connect_ssh_unix(support::Url url,
                                                               mod::ArgsValue args,
                                                               mod::Frontend frontend);

/// The same with a "direct-tcpip" channel to the URL's host and port, from 0.0.0.0 port 0.
/// "Failed to get host" and "Failed to get port" come before any SSH traffic.
boost::asio::awaitable<support::Result<void>> connect_ssh_tcp(support::Url url, mod::ArgsValue args,
                                                              mod::Frontend frontend);

}  // namespace quillfen::client_modules::backends::ssh
