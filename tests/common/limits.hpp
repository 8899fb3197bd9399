#pragma once
// Running a program under a resource limit, from the lowest limit up, to see each step of its
// start fail in turn.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillfen::common::test {

/// A limit of prlimit(1) and how the system words its refusals.
struct Limit {
  std::string option;   // "--nproc" or "--nofile"
  std::string refusal;  // the system error of a refused thread or descriptor
  /// A process limit binds no root process: the program then runs as unused_uid().
  bool unprivileged;
};

/// Threads and processes of the user, and descriptors of the process.
inline const Limit process_limit{"--nproc", "Resource temporarily unavailable (os error 11)", true};
inline const Limit descriptor_limit{"--nofile", "Too many open files (os error 24)", false};

/// One limit to scan and the outcomes expected, in the order they come up as the limit rises.
struct LimitCase {
  std::string name;
  Limit limit;
  std::vector<std::string> steps;
};

inline void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

/// Why `limit` cannot be scanned in this build or by this user; none when it can.
std::optional<std::string> why_not_scanned(const Limit& limit);

/// A user id that no other process of the machine has, derived from the test's process id, so
/// that a process limit counts the processes of this test alone.
uid_t unused_uid();

/// The command line that runs the rest under `limit` at `value`, as unused_uid() when the
/// limit is unprivileged, on one processor (so the program makes one worker).
std::vector<std::string> under_limit(const Limit& limit, unsigned value);

/// Outcomes of runs that `scan_limits` knows of.
inline constexpr const char* not_loaded = "not_loaded";  // the dynamic loader found no descriptor
inline constexpr const char* other = "other";            // anything a step does not explain

struct LimitScan {
  /// The outcomes in the order they came up, each once.
  std::vector<std::string> steps;
  /// Every limit tried with its outcome, for the record.
  std::string trail;
  /// Set when a run ended as `other`, with what that run showed.
  std::string failure;
};

/// Runs `run` at limits 1, 2, ... until `last_step` came up twice (at most up to 64). `run`
/// names the outcome and fills its second argument with what the program wrote; runs that
/// could not load the program are only allowed before anything else came up.
LimitScan scan_limits(const std::function<std::string(unsigned, std::string&)>& run,
                      const std::string& last_step);

}  // namespace quillfen::common::test
