#pragma once
/// The listeners of the server and their accept loop. Neither returns while it serves.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "bin/server/runtime.hpp"
#include "support/report.hpp"

namespace quillfen::server {

/// Listens on a Unix socket file at `path` (an old socket file there is replaced), with the
/// mode bits of `permission` when given; returns only with an error.
boost::asio::awaitable<support::Result<void>> run_unix_listener(
    ServerRuntime& runtime, std::string path, std::optional<std::uint32_t> permission);

/// Listens on the first address of `host` and `port` that binds; returns only with an error.
boost::asio::awaitable<support::Result<void>> run_tcp_listener(ServerRuntime& runtime,
                                                               std::string host,
                                                               std::uint16_t port);

/// The connection number after `id`: wraps from the largest to the smallest value.
std::int32_t next_thread_id(std::int32_t id);

}  // namespace quillfen::server
