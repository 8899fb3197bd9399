/*
 * Counts the processors the calling process may run on, from its CPU affinity set, or returns 0
 * when the system refuses.
 */
#include <sys/cpuset.h>
#include <sys/param.h>

#include "support/processors.hpp"

namespace quillfen::support {

unsigned processors_in_affinity() {
  cpuset_t set;
  CPU_ZERO(&set);
  if (::cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace quillfen::support
