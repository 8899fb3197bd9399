#pragma once
/// One connection's session: reads the Command, runs it and pumps its streams, sends Exit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>

#include "support/blocking_pool.hpp"
#include "support/report.hpp"

namespace quillfen::server {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using TcpSocket = boost::asio::ip::tcp::socket;

/// The body of a connection's task: serves the connection and logs how that ended. Socket is
/// UnixSocket or TcpSocket; `blocking` takes the session's blocking calls.
template <class Socket>
boost::asio::awaitable<void> connection_task(Socket socket, std::int32_t thread_id,
                                             support::BlockingPool& blocking);

/// Serves one connection; everything it holds but the connection is released by the time it
/// returns.
template <class Socket>
boost::asio::awaitable<support::Result<void>> serve_connection(Socket& socket,
                                                               std::int32_t thread_id,
                                                               support::BlockingPool& blocking);

/// The exit code sent in Exit for a wait status: the exit status, or -1 for a signal.
std::int32_t exit_code_of(int wait_status);

}  // namespace quillfen::server
