// The assertion is the failure path itself, so it must stay in release builds too.
#undef NDEBUG
#include "xmalloc.hpp"

#include <assert.h>
#include <stdlib.h>

namespace quillfen::corvane {

void* xmalloc(size_t size) {
  void* x = malloc(size);
  assert(x != NULL);
  return x;
}

}  // namespace quillfen::corvane
