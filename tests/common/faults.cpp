#include "faults.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace quillfen::common::test {

std::optional<std::vector<std::string>> fault_environment(std::vector<std::string> settings) {
#ifdef QUILLFEN_FAULTS_PATH
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer runtime wants to be the first library; the fault library only puts a few C
  // library calls in front, which the sanitizer's own wrappers still see.
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
  settings.push_back("LD_PRELOAD=" QUILLFEN_FAULTS_PATH);
  return settings;
#else
  (void)settings;
  return std::nullopt;
#endif
}

std::vector<std::string> on_one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int first = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &set)) ++first;
  }
  return {"/usr/bin/taskset", "-c", std::to_string(first)};
}

}  // namespace quillfen::common::test
