#pragma once
// Running the programs under test with faults on demand (the preloaded library of tests/faults)
// and on fewer processors.

#include <optional>
#include <string>
#include <vector>

namespace quillfen::common::test {

/// The environment entries that preload the fault library with `settings` (NAME=value entries
/// of tests/faults/faults.cpp); none when the library is not built on this system.
std::optional<std::vector<std::string>> fault_environment(std::vector<std::string> settings);

/// The command that runs the rest of a command line on one processor of the test's own
/// affinity set, so that a socket program makes exactly one worker.
std::vector<std::string> on_one_processor();

}  // namespace quillfen::common::test
