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
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/report.hpp"

namespace quillfen::support {

class BlockingPool {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  /// Starts `threads` threads; the system error when one cannot start, once those already
  /// started have ended.
  static Result<std::unique_ptr<BlockingPool>> start(std::size_t threads);
  /// Lets the threads finish the work queued and joins them.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() { return io_.get_executor(); }

 private:
  BlockingPool();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> work_;
  std::vector<std::thread> threads_;
};

/// Runs `f` on the pool and resumes the caller on its own executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // co_spawn wants a default-constructible result, which Result<T> is not.
  auto result = co_await boost::asio::co_spawn(
      pool.get_executor(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return f(); },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace quillfen::support
