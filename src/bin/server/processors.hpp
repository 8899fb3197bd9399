#pragma once
/// How many processors the process may run on.

namespace quillfen::server {

/// The processors in the calling thread's affinity set; 0 when the system does not say.
unsigned processors_in_affinity();

}  // namespace quillfen::server
