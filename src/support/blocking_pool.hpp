#pragma once
/// The pool of threads for blocking work (file removal, mode changes, name resolution, user
/// and group look-ups), so that such work never holds up a task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/report.hpp"

namespace quillfen::support {

class BlockingPool {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  /// Starts `threads` threads now; the system error when one cannot start, once those already
  /// started have ended.
  static Result<std::unique_ptr<BlockingPool>> start(std::size_t threads);
  /// A pool that starts no thread until work comes: then one more whenever the work under way
  /// outnumbers the threads, up to `max_threads`.
  static std::unique_ptr<BlockingPool> on_demand(std::size_t max_threads);
  /// Lets the threads finish the work queued and joins them.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// One piece of work under way, from its hand-over to the pool until the caller has its
  /// result; the pool counts it to know when to start a thread.
  class Entry {
   public:
    explicit Entry(BlockingPool& pool) : pool_(&pool) {}
    Entry(Entry&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (pool_ != nullptr) pool_->leave();
    }
    executor_type executor() const { return pool_->io_.get_executor(); }

   private:
    BlockingPool* pool_;
  };

  /// Counts one more piece of work and starts a thread for it when the pool has room and every
  /// thread has work already. None when no thread runs and none can start: the caller then
  /// does the work itself, which only holds up its own task.
  std::optional<Entry> enter();

  /// The threads running now (for tests).
  std::size_t threads() const;

 private:
  explicit BlockingPool(std::size_t max_threads);
  void leave();
  /// Starts one thread; `mutex_` held.
  Result<void> start_one();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> work_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::size_t under_way_ = 0;
  std::vector<std::thread> threads_;
};

/// Runs `f` on the pool and resumes the caller on its own executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto entry = pool.enter();
  if (!entry) co_return f();
  // co_spawn wants a default-constructible result, which Result<T> is not.
  auto result = co_await boost::asio::co_spawn(
      entry->executor(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return f(); },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace quillfen::support
