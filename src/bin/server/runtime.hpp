#pragma once
/// The server's asynchronous runtime: an io_context for the main thread (start-up, listeners),
/// one single-threaded io_context per processor for the sessions, each run by a worker thread
/// of its own, and a small pool for blocking work (file removal, mode changes, name
/// resolution).
///
/// A session lives on one worker's context from its accept to its end, so its completions
/// never cross threads: that confines it as a strand would, and spares every step of it the
/// hand-over between threads that a shared multi-threaded context costs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillfen::server {

class Runtime {
 public:
  Runtime();
  /// Stops every io_context and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The main thread's context.
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  /// The worker context for the next task, taking the workers in turn. Main thread only.
  boost::asio::any_io_executor next_worker();

  /// Starts the worker threads; the caller's thread then runs io() itself.
  void start_workers();
  void stop();

 private:
  struct Worker {
    Worker();
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
  boost::asio::thread_pool blocking_;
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
