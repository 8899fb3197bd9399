#pragma once
// Child processes of the tests and benchmarks: environments, starting a program (or a function)
// with its arguments, environment and input, and waiting for it within a time limit.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

namespace quillfen::common::test {

/// This process's environment with `changes` applied in order: "NAME=value" sets NAME (in
/// place of any earlier value), a bare "NAME" removes it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

/// Where a child's standard input comes from.
struct Input {
  enum class Kind { null, text, file, descriptor, closed };
  Kind kind = Kind::null;
  std::string text_or_path;
  int fd = -1;

  /// /dev/null.
  static Input null() { return {}; }
  /// `text`, fed through a pipe while the child is waited for, then the end of input.
  static Input text(std::string text) { return {Kind::text, std::move(text), -1}; }
  static Input file(std::string path) { return {Kind::file, std::move(path), -1}; }
  /// A copy of the test's descriptor `fd`.
  static Input descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
  /// No standard input at all.
  static Input closed() { return {Kind::closed, {}, -1}; }
};

/// Where a child's standard output or error goes.
struct Output {
  enum class Kind { capture, file, descriptor, with_output };
  Kind kind = Kind::capture;
  std::string path;
  int fd = -1;

  /// A pipe collected while the child is waited for into `Finished::out` or `err`.
  static Output capture() { return {}; }
  /// A file, created or truncated.
  static Output file(std::string path) { return {Kind::file, std::move(path), -1}; }
  /// A copy of the test's descriptor `fd`.
  static Output descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
  /// Standard error only: where standard output goes.
  static Output with_output() { return {Kind::with_output, {}, -1}; }
};

/// What to run. Only the three standard descriptors reach the program.
struct Command {
  Command() = default;
  explicit Command(std::vector<std::string> words) : argv(std::move(words)) {}

  /// argv[0] is the file to run unless `program` names it.
  std::vector<std::string> argv;
  std::string program;
  /// The program's whole environment.
  std::vector<std::string> env = environment_with({});
  Input input;
  Output output;
  Output error;
  /// Resource limits (RLIMIT_AS ...) set for the program alone, soft and hard alike.
  std::vector<std::pair<int, rlim_t>> limits;
};

/// How a child ended and what it wrote to captured outputs.
struct Finished {
  std::string out;
  std::string err;
  /// As waitpid(2) gives it.
  int wait_status = 0;
  /// It did not end within the limit and was killed.
  bool timed_out = false;

  bool exited() const;
  /// The signal that ended it; 0 when it exited.
  int signal() const;
  /// The exit status, or 128 + the signal that ended it, as a shell shows it.
  int status() const;
};

/// A started child; one that still runs when this is destroyed is killed and reaped.
class Child {
 public:
  /// Starts `command`; throws std::runtime_error with the reason when it cannot start.
  explicit Child(const Command& command);
  /// Runs `body` in a forked copy of this process, which exits with 0 when `body` returns;
  /// its descriptors stay as they are but for the three standard ones.
  Child(const std::function<void()>& body, const Input& input, const Output& output,
        const Output& error);
  ~Child();
  Child(Child&& other) noexcept;
  /// Ends (kills) the child this held, then takes `other`'s.
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends `signal` to a child that has not been reaped.
  void signal(int signal) const;
  /// The wait status if it has ended (reaping it), feeding input and collecting output on the
  /// way; none while it runs.
  std::optional<int> poll();
  /// Waits for the end up to `limit`, feeding input and collecting output meanwhile; past the
  /// limit the child is killed by its pid and the result says it timed out.
  Finished wait(std::chrono::milliseconds limit);
  /// Sends `signal` and waits up to `limit`; past it the child is killed.
  Finished stop(int signal, std::chrono::milliseconds limit);

 private:
  void start(const Command* command, const std::function<void()>* body, const Input& input,
             const Output& output, const Output& error);
  /// Moves pending input and output without blocking longer than `limit`.
  void pump(std::chrono::milliseconds limit);
  void drain_outputs();
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<int> wait_status_;
  support::UniqueFd input_;
  std::string input_text_;
  std::size_t input_sent_ = 0;
  support::UniqueFd out_;
  support::UniqueFd err_;
  Finished finished_;
};

/// Runs `command` to its end within `limit`.
Finished run(const Command& command, std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Runs `body` in a forked child with its standard output and error captured, within `limit`.
Finished run_in_child(const std::function<void()>& body,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillfen::common::test
