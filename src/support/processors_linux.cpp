/*
 * Counts the processors in the calling thread's affinity set, or returns 0 when sched_getaffinity
 * fails.
 */
#include <sched.h>

#include "support/processors.hpp"

namespace quillfen::support {

unsigned processors_in_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace quillfen::support
