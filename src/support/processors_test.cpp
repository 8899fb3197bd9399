#include "support/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace quillfen::support::test {
namespace {

TEST(Processors, CountsOnlyThoseTheThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processors_in_affinity(), static_cast<unsigned>(CPU_COUNT(&all)));
  EXPECT_EQ(default_worker_count(), static_cast<unsigned>(CPU_COUNT(&all)));
  // A thread of its own, so the test's own affinity stays as it was.
  unsigned narrowed = 0, workers = 0;
  std::thread([&] {
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) {
      narrowed = processors_in_affinity();
      workers = default_worker_count();
    }
  }).join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(workers, 1u);
}

}  // namespace
}  // namespace quillfen::support::test
