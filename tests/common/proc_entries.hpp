#pragma once
// Counts of what a process holds, read from its folder in /proc.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace quillfen::common::test {

/// The entries of /proc/<pid>/<folder> ("fd": open descriptors, "task": threads); 0 when the
/// system does not say.
std::size_t proc_entries(pid_t pid, std::string_view folder);

}  // namespace quillfen::common::test
