#pragma once
/// The command runner: starts "sh -c LINE" for one Command, as the requested user and group.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bin/server/child.hpp"
#include "bin/server/unique_fd.hpp"
#include "support/blocking_pool.hpp"

namespace quillfen::server {

struct Started {
  Child child;
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

struct Refused {
  /// Sent to the client as Stderr.
  std::string text;
};

using SpawnOutcome = std::variant<Started, Refused>;

/// Starts the command; every failure is logged here and comes back as Refused. The user and
/// group look-ups, which may wait on a directory service, run on `blocking`; the child's exit
/// watch is bound to the caller's executor.
boost::asio::awaitable<SpawnOutcome> spawn_command(support::BlockingPool& blocking,
                                                   const std::string& command,
                                                   const std::optional<std::string>& user,
                                                   std::int32_t thread_id);

}  // namespace quillfen::server
