#pragma once
/// How many processors the process may run on, for the socket programs' worker counts.

namespace quillfen::support {

/// The processors in the calling thread's affinity set; 0 when the system does not say.
unsigned processors_in_affinity();

/// One worker per processor in the affinity set; the online processors when the system does
/// not say; at least one.
unsigned default_worker_count();

}  // namespace quillfen::support
