#pragma once
/// The shell a command runs in: "sh -c LINE" with three fresh pipes as its standard streams,
/// optionally under another user and group. The child's side, in shell.cpp, places the
/// descriptors, switches identity and execs with async-signal-safe calls only, so that it is safe
/// to start from a multithreaded process. The pipes are made first, so that the caller can ready
/// its own ends before any child exists.

#include <sys/types.h>

#include <optional>
#include <string>

#include "bin/server/spawn.hpp"
#include "support/expected.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::server {

struct Identity {
  uid_t uid;
  gid_t gid;
};

/// The parent's ends of a child's standard streams: close-on-exec and non-blocking.
struct ParentEnds {
  support::UniqueFd stdin_write;
  support::UniqueFd stdout_read;
  support::UniqueFd stderr_read;
};

/// The ends that become the child's standard input, output and error: close-on-exec.
struct ChildEnds {
  support::UniqueFd stdin_read;
  support::UniqueFd stdout_write;
  support::UniqueFd stderr_write;
};

struct ShellPipes {
  ParentEnds parent;
  ChildEnds child;
};

/// The three pipes of a child to be; the errno of the call that failed.
Expected<ShellPipes, int> make_shell_pipes();

/// Starts the shell on `ends`, which this process no longer holds once it returns. On failure
/// no child is left behind (not even a zombie) and the result is the errno of the step that
/// failed: forking, switching identity or exec. The exit watch of the result becomes readable
/// once the child has ended; the child is not reaped by it.
Expected<WatchedChild, int> launch_shell(const std::string& command_line,
                                         const std::optional<Identity>& identity, ChildEnds ends);

}  // namespace quillfen::server
