#include "bin/server/listener.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <climits>
#include <cstdint>
#include <thread>

#include "bin/server/processors.hpp"

namespace quillfen::server {
namespace {

TEST(ThreadId, CountsOnAndWrapsAtTheTop) {
  EXPECT_EQ(next_thread_id(0), 1);
  EXPECT_EQ(next_thread_id(-1), 0);
  EXPECT_EQ(next_thread_id(INT32_MAX - 1), INT32_MAX);
  EXPECT_EQ(next_thread_id(INT32_MAX), INT32_MIN);
  EXPECT_EQ(next_thread_id(INT32_MIN), INT32_MIN + 1);
}

TEST(Processors, CountsOnlyThoseTheThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processors_in_affinity(), static_cast<unsigned>(CPU_COUNT(&all)));
  // A thread of its own, so the test's own affinity stays as it was.
  unsigned narrowed = 0;
  std::thread([&] {
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = processors_in_affinity();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace quillfen::server
