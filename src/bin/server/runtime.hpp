#pragma once
/// The server's asynchronous runtime: one io_context run by the main thread and one worker
/// thread per processor, and a small pool for blocking work (file removal, mode changes, name
/// resolution).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillfen::server {

class Runtime {
 public:
  Runtime();
  /// Stops the io_context and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  /// Starts the worker threads; the caller's thread then runs io() itself.
  void start_workers();
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

/// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  // co_spawn wants a default-constructible result, which Result<T> is not.
  auto result = co_await boost::asio::co_spawn(
      pool,
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return f(); },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace quillfen::server
