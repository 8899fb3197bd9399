/*
 * Opens the library once in the constructor with RTLD_NOW | RTLD_LOCAL, looks up symbols in it,
 * and reports a failed open on standard error.
 */
#include "support/late_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace quillfen::support {

LateLibrary::LateLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    std::fprintf(stderr, "error while loading shared libraries: %s\n", ::dlerror());
  }
}

void* LateLibrary::symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

}  // namespace quillfen::support
