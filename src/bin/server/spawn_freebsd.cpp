#include "bin/server/spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/event.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen::server {
using support::UniqueFd;
namespace {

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

}  // namespace

Expected<WatchedChild, int> start_watched(void (*body)(void*), void* arg) {
  // The child waits on `go` until the parent can watch it, so a child is never started that
  // the parent could not reap.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return Unexpected(errno);
  UniqueFd go_read(go[0]), go_write(go[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Unexpected(errno);
  if (pid == 0) {
    // Our copy of the write end would keep the read below from seeing the parent give up.
    ::close(go_write.get());
    char byte = 0;
    ssize_t n;
    while ((n = ::read(go_read.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(127);
    ::close(go_read.get());
    body(arg);
    ::_exit(127);
  }
  go_read.reset();
  auto watch = open_exit_watch(pid);
  if (!watch) {
    go_write.reset();  // the child reads the end of its go pipe and leaves without running
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Unexpected(watch.error());
  }
  const char byte = 1;
  while (::write(go_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  return WatchedChild{pid, std::move(*watch)};
}

int child_set_gid(gid_t gid) { return ::setgid(gid) == 0 ? 0 : errno; }
int child_clear_groups() { return ::setgroups(0, nullptr) == 0 ? 0 : errno; }
int child_set_uid(uid_t uid) { return ::setuid(uid) == 0 ? 0 : errno; }

}  // namespace quillfen::server
