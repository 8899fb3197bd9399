#pragma once
// Child processes of the end-to-end tests and benchmarks: environments and bounded runs.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::test_support {

/// This process's environment with `changes` applied in order: "NAME=value" sets NAME (in
/// place of any earlier value), a bare "NAME" removes it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

/// Starts `argv` (argv[0] a path) with posix_spawn: standard input from `input`, standard
/// output to `output` and standard error to `error` (files, created or truncated; an empty
/// error path sends it where the output goes). Returns the pid, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& input, const std::string& output,
                    const std::string& error = "");

/// The exit status of `pid` (or 128 + the signal) if it has ended, reaping it; none while it
/// runs.
std::optional<int> poll_program(pid_t pid);

/// Waits for `pid` up to `limit`; its exit status, or 128 + the signal that ended it. Past the
/// limit it is killed and reaped, and none is returned.
std::optional<int> wait_program(pid_t pid, std::chrono::milliseconds limit);

struct Finished {
  int status = -1;
  /// Standard output and standard error together.
  std::string output;
};

/// Runs `argv` to its end with standard input from /dev/null, within `limit`; none when it
/// could not start or did not end in time.
std::optional<Finished> run_to_end(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillfen::test_support
