#pragma once
/// The platform seam for noticing that a child has ended without reaping it.

#include <sys/types.h>

#include "bin/server/unique_fd.hpp"
#include "support/expected.hpp"

namespace quillfen::server {

/// A close-on-exec descriptor that becomes readable once the child `pid` of this process has
/// ended (it stays readable after that). The child stays unreaped: waitpid() still sees it.
/// Fails with an errno value.
Expected<UniqueFd, int> open_exit_watch(pid_t pid);

}  // namespace quillfen::server
