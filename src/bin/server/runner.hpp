#pragma once
/// The command runner's policy for one Command: whom it runs as, and the refusal texts when it
/// cannot start. The shell itself is started by shell.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bin/server/child.hpp"
#include "support/blocking_pool.hpp"

namespace quillfen::server {

using Descriptor = boost::asio::posix::stream_descriptor;

/// A running child and the parent's ends of its pipes, watched by the caller's runtime.
struct Started {
  Child child;
  Descriptor stdin_write;
  Descriptor stdout_read;
  Descriptor stderr_read;
};

struct Refused {
  /// Sent to the client as Stderr.
  std::string text;
};

using SpawnOutcome = std::variant<Started, Refused>;

/// Starts the command; every failure to start it is logged here and comes back as Refused. The
/// user and group look-ups, which may wait on a directory service, run on `blocking`; the
/// pipes and the child's exit watch are bound to the caller's executor (see
/// Child::watch_error() for a watch the runtime refused once the child was running).
boost::asio::awaitable<SpawnOutcome> spawn_command(support::BlockingPool& blocking,
                                                   const std::string& command,
                                                   const std::optional<std::string>& user,
                                                   std::int32_t thread_id);

}  // namespace quillfen::server
