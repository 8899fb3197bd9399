#include "bin/server/exit_watch.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen::server {

Expected<UniqueFd, int> open_exit_watch(pid_t pid) {
  // A pidfd is always close-on-exec and turns readable when the process has exited.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Unexpected(errno);
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace quillfen::server
