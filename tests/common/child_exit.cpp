/*
 * Polls the child without blocking, every 5 ms, until it is reaped; past the deadline it kills and
 * then reaps it, so no zombie is left either way. A child ended by SIGTERM (15) yields 143, as a
 * shell reports it.
 */
#include "child_exit.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace quillfen::test_support {

std::optional<int> wait_child_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool in_time = true;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      in_time = false;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!in_time) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quillfen::test_support
