#pragma once
/// Ending the process at once, from wherever the run is decided.

namespace quillfen::support {

/// Flushes the C library's buffered output and ends the process with `status` (the system
/// keeps its low 8 bits). Nothing else is released: log lines are already written straight to
/// their descriptor, and no destructor runs.
[[noreturn]] void exit_process(int status);

}  // namespace quillfen::support
