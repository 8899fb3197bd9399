#include "bin/server/listener.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace quillfen::server::test {
namespace {

TEST(ThreadId, CountsOnAndWrapsAtTheTop) {
  EXPECT_EQ(next_thread_id(0), 1);
  EXPECT_EQ(next_thread_id(-1), 0);
  EXPECT_EQ(next_thread_id(INT32_MAX - 1), INT32_MAX);
  EXPECT_EQ(next_thread_id(INT32_MAX), INT32_MIN);
  EXPECT_EQ(next_thread_id(INT32_MIN), INT32_MIN + 1);
}

}  // namespace
}  // namespace quillfen::server::test
