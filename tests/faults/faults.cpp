// Faults on demand for end-to-end tests, preloaded with LD_PRELOAD and driven by the
// environment:
//
//   QUILLFEN_FAULT_SLOW_NAME=NAME   getpwnam_r and getgrnam_r of NAME wait, as a directory
//   QUILLFEN_FAULT_SLOW_UNTIL=PATH  service that does not answer would, until PATH exists (at
//                                   most a minute), then answer as the system does.
//   QUILLFEN_FAULT_FAIL_NAME=NAME   getpwnam_r and getgrnam_r of NAME fail with EIO, as a
//                                   directory service that cannot be reached does.
//   QUILLFEN_FAULT_EPOLL_ON=PREFIX  epoll_ctl(EPOLL_CTL_ADD) fails with ENOSPC, as at the
//   QUILLFEN_FAULT_EPOLL_WHILE=PATH watch limit, for descriptors whose /proc/self/fd link starts
//                                   with PREFIX ("pipe:", "socket:", "anon_inode:[pidfd]"),
//                                   while PATH exists (always when unset).
//
// The hooks allocate nothing and take no lock: they run inside the program's own threads.

#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

void wait_if_slow(const char* name) {
  const char* slow = ::getenv("QUILLFEN_FAULT_SLOW_NAME");
  const char* until = ::getenv("QUILLFEN_FAULT_SLOW_UNTIL");
  if (slow == nullptr || until == nullptr || name == nullptr || ::strcmp(slow, name) != 0) return;
  const timespec step{0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000 && !exists(until); ++i) ::nanosleep(&step, nullptr);
}

bool fails_lookup(const char* name) {
  const char* failing = ::getenv("QUILLFEN_FAULT_FAIL_NAME");
  return failing != nullptr && name != nullptr && ::strcmp(failing, name) == 0;
}

bool refuse_registration(int fd) {
  const char* prefix = ::getenv("QUILLFEN_FAULT_EPOLL_ON");
  if (prefix == nullptr) return false;
  const char* gate = ::getenv("QUILLFEN_FAULT_EPOLL_WHILE");
  if (gate != nullptr && !exists(gate)) return false;
  char link[64];
  ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[128];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return ::strncmp(target, prefix, ::strlen(prefix)) == 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int getpwnam_r(const char* name, passwd* entry, char* buffer, size_t size, passwd** result) {
  static const auto real =
      next<int (*)(const char*, passwd*, char*, size_t, passwd**)>("getpwnam_r");
  wait_if_slow(name);
  if (fails_lookup(name)) {
    *result = nullptr;
    return EIO;
  }
  return real(name, entry, buffer, size, result);
}

int getgrnam_r(const char* name, group* entry, char* buffer, size_t size, group** result) {
  static const auto real = next<int (*)(const char*, group*, char*, size_t, group**)>("getgrnam_r");
  wait_if_slow(name);
  if (fails_lookup(name)) {
    *result = nullptr;
    return EIO;
  }
  return real(name, entry, buffer, size, result);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  static const auto real = next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  if (op == EPOLL_CTL_ADD && refuse_registration(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(epfd, op, fd, event);
}

}  // extern "C"
