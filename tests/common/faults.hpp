#pragma once
// Running the programs under test with faults on demand (the preloaded library of tests/faults)
// and on fewer processors.

#include <optional>
#include <string>
#include <vector>

namespace quillfen::test_support {

/// The environment entries that preload the fault library with `settings` (NAME=value entries
/// of tests/faults/faults.cpp); none when the library is not built on this system.
std::optional<std::vector<std::string>> fault_environment(std::vector<std::string> settings);

/// The command that runs the rest of a command line on one processor of the test's own
/// affinity set, so that a socket program makes exactly one worker.
std::vector<std::string> on_one_processor();

/// `environment` with each NAME=value of `overrides` in place of the entry of that name.
std::vector<std::string> with_overrides(std::vector<std::string> environment,
                                        const std::vector<std::string>& overrides);

}  // namespace quillfen::test_support
