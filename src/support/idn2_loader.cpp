// The IDNA library, and the Unicode library under it, are two of the shared libraries the
// dynamic loader would map and relocate at every start of both socket programs (about 15 page
// faults and 20 system calls), yet a host needs them only when it is not plain ASCII or holds
// a punycode label, which socket URLs almost never do. So the programs do not link them: the
// two functions of the library that the URL parser calls are defined here, hidden in the
// program, and load the library at the first call.
// The header marks its functions for export; ours stay inside the program, so that the
// library, once loaded, can never bind a call of its own to them.
#define _IDN2_API
#include <idn2.h>

#include "support/late_library.hpp"

namespace {

const quillfen::support::LateLibrary& library() {
  // The soname the library has had since its 2.0 release, on Linux and FreeBSD alike.
  static const quillfen::support::LateLibrary library("libidn2.so.0");
  return library;
}

}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

// Without the library a name cannot be converted: the conversion fails (any code but IDN2_OK
// does), and the URL with it.
int idn2_lookup_u8(const uint8_t* src, uint8_t** lookupname, int flags) {
  static auto* const real = library().function(&idn2_lookup_u8, "idn2_lookup_u8");
  if (real == nullptr) return IDN2_MALLOC;
  return real(src, lookupname, flags);
}

// Only ever called on a result of a successful idn2_lookup_u8, so the library is there.
void idn2_free(void* ptr) {
  static auto* const real = library().function(&idn2_free, "idn2_free");
  if (real != nullptr) real(ptr);
}

}  // extern "C"
#pragma GCC visibility pop
