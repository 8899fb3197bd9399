#pragma once
// Waiting, with a bound, for a child process that a test started.

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace quillfen::test_support {

/// Waits up to `limit` for `pid` to exit and reaps it. Returns its exit status, or 128 plus
/// the signal that ended it; none when it was still running at the limit, in which case it
/// has been killed and reaped.
std::optional<int> wait_child_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quillfen::test_support
