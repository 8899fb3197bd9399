#pragma once

#include <stddef.h>

namespace quillfen::corvane {

/// malloc(size), stopping the program through an assertion when it fails.
void* xmalloc(size_t size);

}  // namespace quillfen::corvane
