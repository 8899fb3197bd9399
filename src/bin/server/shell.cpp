#include "bin/server/shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "bin/server/child.hpp"
#include "support/pipe.hpp"

namespace quillfen::server {
using support::make_pipe;
using support::UniqueFd;
namespace {

int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

/// Reads exactly `size` bytes unless the writer closes first; returns the count read.
std::size_t read_full(int fd, void* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

struct ChildPlan {
  int status_write;
  std::array<int, 3> streams;  // what becomes 0, 1 and 2
  const Identity* identity;
  const char* const* argv;
};

/// The child's side before exec: async-signal-safe calls only, on the child's own stack.
[[noreturn]] void run_child(void* data) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(data);
  auto fail = [](int status_fd, int err) {
    // Nothing useful can be done if this write fails; the parent then sees a plain exit.
    [[maybe_unused]] ssize_t n = ::write(status_fd, &err, sizeof err);
    ::_exit(127);
  };

  // Lift every descriptor we keep above 3 first, so that placing them on 0 to 3 cannot
  // overwrite one not yet placed (the server's own 0 to 2 may have been closed and reused).
  std::array<int, 4> lifted{};
  const std::array<int, 4> wanted{plan.streams[0], plan.streams[1], plan.streams[2],
                                  plan.status_write};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    lifted[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, 4);
    if (lifted[i] < 0) fail(plan.status_write, errno);
  }
  if (::dup3(lifted[3], 3, O_CLOEXEC) < 0) fail(lifted[3], errno);
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the target, which is what the shell needs.
    if (::dup2(lifted[target], target) < 0) fail(3, errno);
  }
  ::closefrom(4);

  if (plan.identity != nullptr) {
    if (const int e = child_set_gid(plan.identity->gid)) fail(3, e);
    // An unprivileged process may not clear its groups; it then keeps them, and the user
    // switch below decides whether the switch is possible at all.
    if (const int e = child_clear_groups(); e != 0 && e != EPERM) fail(3, e);
    if (const int e = child_set_uid(plan.identity->uid)) fail(3, e);
  }

  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGPIPE, &dfl, nullptr) != 0) fail(3, errno);

  ::execvp(plan.argv[0], const_cast<char* const*>(plan.argv));
  fail(3, errno);
  ::_exit(127);
}

}  // namespace

Expected<ShellPipes, int> make_shell_pipes() {
  auto in = make_pipe();
  if (!in) return Unexpected(in.error());
  auto out = make_pipe();
  if (!out) return Unexpected(out.error());
  auto err = make_pipe();
  if (!err) return Unexpected(err.error());
  for (int fd : {in->write.get(), out->read.get(), err->read.get()}) {
    if (const int e = set_nonblocking(fd)) return Unexpected(e);
  }
  return ShellPipes{{std::move(in->write), std::move(out->read), std::move(err->read)},
                    {std::move(in->read), std::move(out->write), std::move(err->write)}};
}

Expected<WatchedChild, int> launch_shell(const std::string& command_line,
                                         const std::optional<Identity>& identity, ChildEnds ends) {
  // The shell takes the line as one C string: a NUL inside it would silently cut it short.
  if (command_line.find('\0') != std::string::npos) return Unexpected(EINVAL);

  // `status` carries an errno back if set-up or exec fails, and closes silently on a
  // successful exec.
  auto status = make_pipe();
  if (!status) return Unexpected(status.error());

  const char* const argv[] = {"sh", "-c", command_line.c_str(), nullptr};
  ChildPlan plan{status->write.get(),
                 {ends.stdin_read.get(), ends.stdout_write.get(), ends.stderr_write.get()},
                 identity ? &*identity : nullptr,
                 argv};

  auto started = start_watched(run_child, &plan);
  if (!started) return Unexpected(started.error());
  const pid_t pid = started->pid;

  ends = ChildEnds{};
  status->write.reset();

  int child_errno = 0;
  if (read_full(status->read.get(), &child_errno, sizeof child_errno) == sizeof child_errno) {
    reap_ending(pid);
    return Unexpected(child_errno);
  }
  return std::move(*started);
}

}  // namespace quillfen::server
