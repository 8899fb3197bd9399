#include "bin/server/spawn.hpp"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quillfen::server {
namespace {

struct Entry {
  void (*body)(void*);
  void* arg;
  sigset_t mask;  // the caller's, restored in the child
};

int enter_child(void* data) {
  const auto& entry = *static_cast<const Entry*>(data);
  // The handlers belong to the parent and would run on its memory: back to the defaults while
  // every signal is still blocked, then the parent's mask again.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &entry.mask, nullptr);
  entry.body(entry.arg);
  ::_exit(127);
}

}  // namespace

Expected<WatchedChild, int> start_watched(void (*body)(void*), void* arg) {
  // The child shares this process's memory and runs on this frame's buffer while the caller
  // is suspended (CLONE_VFORK), so it needs no copy of the address space. CLONE_PIDFD hands
  // back the watching descriptor together with the child: no child without one.
  alignas(64) std::array<std::byte, 64 * 1024> stack;
  Entry entry{body, arg, {}};
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &entry.mask);
  int pidfd = -1;
  const pid_t pid = ::clone(enter_child, stack.data() + stack.size(),
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &entry, &pidfd);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &entry.mask, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames marked parts of the buffer as they went and never unwound.
  __asan_unpoison_memory_region(stack.data(), stack.size());
#endif
  if (pid < 0) return Unexpected(err);
  return WatchedChild{pid, support::UniqueFd(pidfd)};
}

// glibc's wrappers would ask every thread of the parent to switch too; the child has none.
int child_set_gid(gid_t gid) { return ::syscall(SYS_setgid, gid) == 0 ? 0 : errno; }
int child_clear_groups() { return ::syscall(SYS_setgroups, 0, nullptr) == 0 ? 0 : errno; }
int child_set_uid(uid_t uid) { return ::syscall(SYS_setuid, uid) == 0 ? 0 : errno; }

}  // namespace quillfen::server
