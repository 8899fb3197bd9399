#pragma once
/// The name a program was started by, for its usage and error lines. Header-only and on the C
/// library alone, so that the kernel tools take it too.

namespace quillfen::support {

/// `argv0` after its last '/'; `fallback` when there is no argv[0] or nothing follows the slash.
inline const char* program_name(const char* argv0, const char* fallback) {
  if (argv0 == nullptr) return fallback;
  const char* name = argv0;
  for (const char* c = argv0; *c != '\0'; ++c) {
    if (*c == '/') name = c + 1;
  }
  return *name != '\0' ? name : fallback;
}

}  // namespace quillfen::support
