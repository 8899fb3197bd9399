#pragma once
/// How the server starts a child on this platform (spawn_linux.cpp, spawn_freebsd.cpp): a child
/// whose end this process can notice without reaping it, and the set-id calls its body may make.

#include <sys/types.h>

#include "support/expected.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::server {

struct WatchedChild {
  pid_t pid = -1;
  /// Close-on-exec; readable once the child has ended, and for good after that. The child
  /// stays unreaped: waitpid() still sees it.
  support::UniqueFd exit_watch;
};

/// Starts a child process that runs `body(arg)`, which must end in exec or _exit. Until then
/// the child may share the caller's memory while the caller waits, so `body` makes
/// async-signal-safe calls only, keeps to its own stack and changes identity through the
/// child_* calls below; no signal handler of this process runs in it. When it fails (with an
/// errno value) no child was started, so every child it starts can be watched and reaped.
Expected<WatchedChild, int> start_watched(void (*body)(void*), void* arg);

/// setgid, setgroups(0, NULL) and setuid for the body of such a child: 0 or an errno value.
int child_set_gid(gid_t gid);
int child_clear_groups();
int child_set_uid(uid_t uid);

}  // namespace quillfen::server
