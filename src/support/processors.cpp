/*
 * Chooses a worker count from the affinity set, falling back to the hardware's count, then to one.
 */
#include "support/processors.hpp"

#include <thread>

namespace quillfen::support {

unsigned default_worker_count() {
  unsigned n = processors_in_affinity();
  if (n == 0) n = std::thread::hardware_concurrency();
  // hardware_concurrency may also return 0, so one is the floor.
  return n == 0 ? 1 : n;
}

}  // namespace quillfen::support
