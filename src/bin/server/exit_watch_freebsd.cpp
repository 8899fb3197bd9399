#include "bin/server/exit_watch.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen::server {

Expected<UniqueFd, int> open_exit_watch(pid_t pid) {
  // A kqueue of its own per child, watching NOTE_EXIT: the kqueue descriptor polls readable
  // once the event has fired, which is all the session and the reaper look at.
  // FreeBSD 13 has no kqueuex(); no exec can happen between these two calls in the parent that
  // matters, since every child closes all descriptors above 2 before exec anyway.
  UniqueFd kq(::kqueue());
  if (!kq) return Unexpected(errno);
  if (::fcntl(kq.get(), F_SETFD, FD_CLOEXEC) != 0) return Unexpected(errno);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) == 0) return kq;
  if (errno != ESRCH) return Unexpected(errno);
  // The child has already ended: hand back a descriptor that is readable for good (a pipe
  // whose write end is closed).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected(errno);
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

}  // namespace quillfen::server
