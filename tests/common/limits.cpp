/*
 * Builds prlimit command lines and scans rising limits. under_limit chains prlimit, then setpriv
 * for an unprivileged limit, then taskset. scan_limits calls the caller's run at values 1 to 64,
 * writes each outcome into the trail, and keeps only changes of outcome as steps.
 */
#include "limits.hpp"

#include <unistd.h>

#include "faults.hpp"

namespace quillfen::common::test {

std::optional<std::string> why_not_scanned(const Limit& limit) {
  if (limit.unprivileged && ::geteuid() != 0) return "switching users needs root";
#ifdef QUILLFEN_SANITIZED
  // The sanitizer runtime makes a pipe for its own checks of dynamic types; near the limit it
  // gets none and reports faults that are not there.
  if (limit.option == descriptor_limit.option) {
    return "the sanitizers need descriptors of their own near the limit";
  }
#endif
  return std::nullopt;
}

// Each test process gets its own uid: pid 4321 gives 204321.
uid_t unused_uid() { return 200000 + static_cast<uid_t>(::getpid()); }

std::vector<std::string> under_limit(const Limit& limit, unsigned value) {
  std::vector<std::string> command = {"/usr/bin/prlimit",
                                      limit.option + "=" + std::to_string(value)};
  if (limit.unprivileged) {
    const std::string id = std::to_string(unused_uid());
    command.insert(command.end(),
                   {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  const auto one = on_one_processor();
  command.insert(command.end(), one.begin(), one.end());
  return command;
}

LimitScan scan_limits(const std::function<std::string(unsigned, std::string&)>& run,
                      const std::string& last_step) {
  LimitScan scan;
  int last_seen = 0;
  // The scan stops once last_step has come up twice, or after value 64.
  for (unsigned value = 1; value <= 64 && last_seen < 2; ++value) {
    std::string seen;
    const std::string outcome = run(value, seen);
    // Leading not_loaded runs are skipped and left out of the trail; after any other outcome,
    // not_loaded fails the scan like other.
    if (outcome == not_loaded && scan.steps.empty()) continue;
    scan.trail += std::to_string(value) + ": " + outcome + "; ";
    if (outcome == other || outcome == not_loaded) {
      scan.failure = scan.trail + "\n" + seen;
      return scan;
    }
    // Repeats fold into one step: outcomes a, a, b, b give the steps a, b.
    if (scan.steps.empty() || scan.steps.back() != outcome) scan.steps.push_back(outcome);
    if (outcome == last_step) ++last_seen;
  }
  if (last_seen < 2) scan.failure = scan.trail + "\nno run reached " + last_step;
  return scan;
}

}  // namespace quillfen::common::test
