/*
 * Flushes all stdio streams, then _exit skips atexit handlers and destructors.
 */
#include "support/exit_process.hpp"

#include <unistd.h>

#include <cstdio>

namespace quillfen::support {

void exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quillfen::support
