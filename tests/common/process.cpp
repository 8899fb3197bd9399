/*
 * Starts child processes by fork and exec, or by fork and a function, and supervises them until
 * they end. Before the fork each standard descriptor is planned as a Slot; the child applies the
 * plans and sends any failure back over a report pipe. Child owns the pid, the parent's ends of
 * any captured pipes and the input text still to feed. pump moves input and output without
 * blocking, poll reaps with WNOHANG and then drains the pipes, and wait alternates the two until a
 * deadline, killing the child on expiry. Output collects in finished_, which wait moves out and
 * resets.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/pipe.hpp"

extern char** environ;

namespace quillfen::common::test {

using support::UniqueFd;

namespace {

// An entry without '=' gives the whole string, so "HOME" and "HOME=/x" both name HOME.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

/// The C form of a list of words; the words must outlive it.
std::vector<char*> c_words(std::vector<std::string>& words) {
  std::vector<char*> c;
  // Each pointer points into a string's own buffer, so the strings must not be changed or
  // destroyed while the array is in use.
  for (auto& w : words) c.push_back(w.data());
  // execve needs the array to end with a null pointer.
  c.push_back(nullptr);
  return c;
}

using support::Pipe;

Pipe make_pipe() {
  auto pipe = support::make_pipe();
  if (!pipe) throw std::runtime_error(std::string("pipe: ") + std::strerror(pipe.error()));
  return std::move(*pipe);
}

// The other status flags are kept; with O_NONBLOCK the parent's reads and writes return EAGAIN
// instead of stalling the pump loop.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the child does between fork and exec: async-signal-safe calls only, failures reported
// to the parent through `report` as the step that failed and its errno.
enum class Step : int { input, output, error, limit, exec };

[[noreturn]] void fail_in_child(int report, Step step) {
  // errno is copied here, before write can change it.
  const int failure[2] = {static_cast<int>(step), errno};
  [[maybe_unused]] const auto written = ::write(report, failure, sizeof failure);
  ::_exit(127);
}

/// Puts a new open of `path` on descriptor `target`.
bool open_onto(const char* path, int flags, int target) {
  // The 0600 mode matters only when O_CREAT creates the file.
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return false;
  // When `target` was closed, open may already return it as the lowest free descriptor; closing it
  // would then undo the redirection.
  if (fd == target) return true;
  const bool moved = ::dup2(fd, target) == target;
  ::close(fd);
  return moved;
}

/// The plan for one standard descriptor, made before the fork.
struct Slot {
  enum class How { keep, open, copy, close } how = How::keep;
  const char* path = nullptr;
  int flags = 0;
  int from = -1;
};

// Returns false on failure so that the child can report which descriptor it could not set up.
bool apply(const Slot& slot, int target) {
  switch (slot.how) {
    case Slot::How::keep:
      return true;
    case Slot::How::open:
      return open_onto(slot.path, slot.flags, target);
    case Slot::How::copy:
      return ::dup2(slot.from, target) == target;
    case Slot::How::close:
      ::close(target);
      return true;
  }
  return false;
}

constexpr int write_flags = O_WRONLY | O_CREAT | O_TRUNC;

// Gives the parent's error message its wording; "start" covers a number that matches no Step.
const char* step_text(Step step) {
  switch (step) {
    case Step::input:
      return "standard input";
    case Step::output:
      return "standard output";
    case Step::error:
      return "standard error";
    case Step::limit:
      return "resource limit";
    case Step::exec:
      return "exec";
  }
  return "start";
}

}  // namespace

// Each change first removes every entry of its name, then appends itself if it holds '='. For
// example, {"HOME=/x", "HOME"} sets HOME=/x and then removes it, leaving no HOME. "NAME=" sets an
// empty value. Set entries move to the end.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string name = name_of(change);
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

bool Finished::exited() const { return WIFEXITED(wait_status); }

int Finished::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

// Without WUNTRACED only exits and deaths by signal are reported, so a child killed by SIGKILL (9)
// gives 137.
int Finished::status() const {
  return exited() ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

Child::Child(const Command& command) {
  start(&command, nullptr, command.input, command.output, command.error);
}

Child::Child(const std::function<void()>& body, const Input& input, const Output& output,
             const Output& error) {
  start(nullptr, &body, input, output, error);
}

// The source's pid becomes -1, so its destructor leaves the child alone.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      wait_status_(other.wait_status_),
      input_(std::move(other.input_)),
      input_text_(std::move(other.input_text_)),
      input_sent_(other.input_sent_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      finished_(std::move(other.finished_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held until now is killed and reaped first, so it cannot run on with no owner.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    wait_status_ = other.wait_status_;
    input_ = std::move(other.input_);
    input_text_ = std::move(other.input_text_);
    input_sent_ = other.input_sent_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

// Acts only on a child that has not been reaped. It sends SIGKILL, then waits without WNOHANG and
// retries on EINTR, so no zombie remains. The status is discarded.
void Child::kill_and_reap() {
  if (pid_ > 0 && !wait_status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::start(const Command* command, const std::function<void()>* body, const Input& input,
                  const Output& output, const Output& error) {
  // Everything the child needs is made here: after the fork it may only call async-signal-safe
  // functions (the test process may run threads).
  Pipe input_pipe, out_pipe, err_pipe;
  // The index is the descriptor number, and Step's first three values are 0, 1 and 2. That lets a
  // failed slot be reported as static_cast<Step>(target).
  Slot slots[3];
  switch (input.kind) {
    case Input::Kind::null:
      slots[0] = {Slot::How::open, "/dev/null", O_RDONLY};
      break;
    case Input::Kind::text:
      // The child reads the pipe as standard input; the parent keeps the write end.
      input_pipe = make_pipe();
      slots[0] = {Slot::How::copy, nullptr, 0, input_pipe.read.get()};
      break;
    case Input::Kind::file:
      slots[0] = {Slot::How::open, input.text_or_path.c_str(), O_RDONLY};
      break;
    case Input::Kind::descriptor:
      slots[0] = {Slot::How::copy, nullptr, 0, input.fd};
      break;
    case Input::Kind::closed:
      slots[0] = {Slot::How::close};
      break;
  }
  const auto plan_output = [](const Output& o, Pipe& pipe, Slot& slot) {
    switch (o.kind) {
      case Output::Kind::capture:
        pipe = make_pipe();
        // The child's output goes into the pipe's write end; the parent reads the other end.
        slot = {Slot::How::copy, nullptr, 0, pipe.write.get()};
        break;
      case Output::Kind::file:
        slot = {Slot::How::open, o.path.c_str(), write_flags};
        break;
      case Output::Kind::descriptor:
        slot = {Slot::How::copy, nullptr, 0, o.fd};
        break;
      case Output::Kind::with_output:
        // Slots are applied in order 0, 1, 2, so descriptor 1 is already redirected when standard
        // error copies it.
        slot = {Slot::How::copy, nullptr, 0, 1};
        break;
    }
  };
  plan_output(output, out_pipe, slots[1]);
  plan_output(error, err_pipe, slots[2]);

  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  std::string program;
  if (command != nullptr) {
    // Checked before the fork, so a bad command throws in the parent.
    if (command->argv.empty()) throw std::runtime_error("no program to run");
    // argv and env are copied and converted here because the child may not allocate after the
    // fork.
    argv_text = command->argv;
    env_text = command->env;
    argv = c_words(argv_text);
    envp = c_words(env_text);
    // execve does no PATH search, so a bare program name is tried only relative to the working
    // directory.
    program = command->program.empty() ? command->argv[0] : command->program;
  }
  // The write end closes on exec. The parent's read therefore ends with nothing at a successful
  // exec, or with the eight bytes of a failure report.
  Pipe report = make_pipe();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    const int report_fd = report.write.get();
    for (int target = 0; target < 3; ++target) {
      // A failed step ends the child with exit code 127 after its report.
      if (!apply(slots[target], target)) fail_in_child(report_fd, static_cast<Step>(target));
    }
    if (body != nullptr) {
      (*body)();
      std::_Exit(0);
    }
    // Limits are set after the descriptors and only on the exec path; soft and hard get the same
    // value.
    for (const auto& [resource, value] : command->limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) fail_in_child(report_fd, Step::limit);
    }
    // Only the three standard descriptors and the report, which closes on exec.
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(report_fd) + 1, UINT_MAX, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    // execve returns only on failure, with errno set.
    fail_in_child(report_fd, Step::exec);
  }

  // The parent must drop its own write end, or the read below would never see end of file.
  report.write.reset();
  int failure[2];
  ssize_t got;
  while ((got = ::read(report.read.get(), failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  // Anything other than a full report means the exec succeeded or the child ended without
  // reporting.
  if (got == sizeof failure) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(
        "cannot start " + (body != nullptr ? std::string("a child") : program) + ": " +
        step_text(static_cast<Step>(failure[0])) + ": " + std::strerror(failure[1]));
  }
  if (input.kind == Input::Kind::text) {
    input_ = std::move(input_pipe.write);
    input_text_ = input.text_or_path;
    // Non-blocking so that a full pipe makes pump return instead of stopping the parent.
    set_nonblocking(input_.get());
  }
  // When output was not captured these ends are empty, so pump never polls them.
  out_ = std::move(out_pipe.read);
  err_ = std::move(err_pipe.read);
  for (const auto* fd : {&out_, &err_}) {
    if (*fd) set_nonblocking(fd->get());
  }
}

void Child::signal(int signal) const {
  // A reaped pid may already belong to another process, so no signal is sent after reaping.
  if (pid_ > 0 && !wait_status_) ::kill(pid_, signal);
}

namespace {

/// Appends what `fd` holds now to `sink`; closes it at its end.
void read_available(UniqueFd& fd, std::string& sink) {
  // Reads until EAGAIN. End of file or a real error releases the descriptor, which takes it out of
  // later polls.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();
    return;
  }
}

/// Writes what the pipe takes now; false when the reader has gone. SIGPIPE is held back on
/// this thread for the write, and a signal it raised is taken before it is let through again.
bool write_available(int fd, const std::string& text, std::size_t& sent) {
  // SIGPIPE is blocked, so a write to a pipe whose reader has gone returns EPIPE instead of
  // killing the test process. If SIGPIPE was not already pending, the one this write raised is
  // taken with a zero-timeout sigtimedwait. EAGAIN stops the loop while the pipe is still open.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool open = true;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      if (!was_pending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
      open = false;
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return open;
}

}  // namespace

// Only descriptors still open are polled. With none left, it sleeps for the whole limit so that
// wait's loop does not spin.
void Child::pump(std::chrono::milliseconds limit) {
  pollfd fds[3];
  nfds_t count = 0;
  if (input_) fds[count++] = {input_.get(), POLLOUT, 0};
  if (out_) fds[count++] = {out_.get(), POLLIN, 0};
  if (err_) fds[count++] = {err_.get(), POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  if (::poll(fds, count, static_cast<int>(limit.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // Releasing the write end gives the child end of file. With empty text, sent equals the size
    // at the first POLLOUT, so the child sees end of file at once.
    if (input_ && fds[i].fd == input_.get()) {
      if (!write_available(input_.get(), input_text_, input_sent_) ||
          input_sent_ == input_text_.size()) {
        input_.reset();
      }
    } else if (out_ && fds[i].fd == out_.get()) {
      read_available(out_, finished_.out);
    } else if (err_ && fds[i].fd == err_.get()) {
      read_available(err_, finished_.err);
    }
  }
}

// Every pipe is closed after one non-blocking read pass, even if another process still holds the
// write end.
void Child::drain_outputs() {
  // The child has ended, so what it wrote is in the pipes; a process it left behind may still
  // hold them open, and is not waited for.
  input_.reset();
  if (out_) read_available(out_, finished_.out);
  if (err_) read_available(err_, finished_.err);
  out_.reset();
  err_.reset();
}

// Returns the stored status once the child is reaped, and none when there is no child. Before the
// WNOHANG wait, one pump with a zero timeout runs, so a child blocked on a full pipe can progress.
std::optional<int> Child::poll() {
  if (wait_status_ || pid_ <= 0) return wait_status_;
  pump(std::chrono::milliseconds(0));
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // A return of 0 means the child still runs; an error also gives none.
  if (r != pid_) return std::nullopt;
  wait_status_ = status;
  drain_outputs();
  return wait_status_;
}

// Calls poll repeatedly. Past the deadline it sends SIGKILL, reaps the child while blocking, marks
// timed_out and drains the pipes.
Finished Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!poll()) {
    // With no child there is nothing to wait for, and the status becomes -1.
    if (pid_ <= 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      wait_status_ = status;
      finished_.timed_out = true;
      drain_outputs();
      break;
    }
    // Each pump lasts at most 5 ms, so the child's end is noticed within about 5 ms even when its
    // pipes are idle.
    pump(std::min(left, std::chrono::milliseconds(5)));
  }
  Finished finished = std::move(finished_);
  finished.wait_status = wait_status_.value_or(-1);
  // A second wait returns empty out and err with the same wait status.
  finished_ = {};
  return finished;
}

Finished Child::stop(int signal_number, std::chrono::milliseconds limit) {
  signal(signal_number);
  return wait(limit);
}

// The temporary is reaped by wait, so its destructor does nothing.
Finished run(const Command& command, std::chrono::milliseconds limit) {
  return Child(command).wait(limit);
}

Finished run_in_child(const std::function<void()>& body, std::chrono::milliseconds limit) {
  return Child(body, Input::null(), Output::capture(), Output::capture()).wait(limit);
}

}  // namespace quillfen::common::test
