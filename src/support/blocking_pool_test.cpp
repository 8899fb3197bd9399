/*
 * Tests how many threads a pool ends up with: all at once when started, only while work under way
 * outnumbers them on demand, and a single one for work run one after another; Gate holds work on
 * its thread so that the count can be read while it waits.
 */
#include "support/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>

namespace quillfen::support::test {
namespace {

namespace asio = boost::asio;

/// Work that holds its thread until opened.
class Gate {
 public:
  int pass(int value) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and an open() that ran before the wait began.
    open_changed_.wait(lock, [this] { return open_; });
    return value;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    open_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_changed_;
  bool open_ = false;
};

TEST(BlockingPool, StartedPoolHasItsThreadsAtOnce) {
  auto pool = BlockingPool::start(2);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->threads(), 2u);
}

TEST(BlockingPool, OnDemandStartsAThreadOnlyWhileWorkOutnumbersThem) {
  auto pool = BlockingPool::on_demand(2);
  EXPECT_EQ(pool->threads(), 0u);
  asio::io_context caller;
  Gate gate;
  int sum = 0;
  int done = 0;
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(
        caller,
        [&, i]() -> asio::awaitable<void> {
          sum += co_await run_blocking(*pool, [&gate, i] { return gate.pass(i); });
          ++done;
        },
        asio::detached);
  }
  // Every task has handed its work over: two threads hold two of them, the third waits.
  caller.poll();
  EXPECT_EQ(pool->threads(), 2u);
  gate.open();
  // Each run_one() waits for the next resumption from the pool; the loop ends once all three tasks
  // have added their values, 1 + 2 + 3 = 6.
  while (done < 3 && caller.run_one() > 0) {
  }
  EXPECT_EQ(sum, 6);
  // Work after the rest has finished finds an idle thread and starts none.
  caller.restart();
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> { sum += co_await run_blocking(*pool, [] { return 4; }); },
      asio::detached);
  caller.run();
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(pool->threads(), 2u);
}

TEST(BlockingPool, OneAtATimeNeedsOneThread) {
  auto pool = BlockingPool::on_demand(2);
  asio::io_context caller;
  int sum = 0;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        // Each await ends before the next begins, so the first enter() starts the one thread (0
        // under way, 0 threads) and later ones find 0 under way against 1 thread and start none.
        for (int i = 1; i <= 3; ++i) sum += co_await run_blocking(*pool, [i] { return i; });
      },
      asio::detached);
  caller.run();
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(pool->threads(), 1u);
}

}  // namespace
}  // namespace quillfen::support::test
