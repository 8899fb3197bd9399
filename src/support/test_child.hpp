#pragma once
/// Test helper: runs a function in a forked child and collects what it wrote and how it ended.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace quillfen::support::testing_child {

struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;   // as from waitpid
};

inline std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

/// Runs `body` in a child with standard output and error on pipes; the child exits with 0
/// when `body` returns. Output is small, so the two pipes are drained one after the other.
inline Outcome run_in_child(const std::function<void()>& body) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    body();
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  outcome.out = drain(out[0]);
  outcome.err = drain(err[0]);
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

}  // namespace quillfen::support::testing_child
