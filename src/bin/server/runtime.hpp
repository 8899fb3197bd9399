#pragma once
/// The server's asynchronous runtime: an io_context for the main thread (start-up, listeners,
/// the interrupt), one single-threaded io_context per processor for the sessions, each run by a
/// worker thread of its own, and a small pool for blocking work (file removal, mode changes,
/// name resolution, user and group look-ups).
///
/// A session lives on one worker's context from its accept to its end, so its completions
/// never cross threads: that confines it as a strand would, and spares every step of it the
/// hand-over between threads that a shared multi-threaded context costs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "support/blocking_pool.hpp"
#include "support/report.hpp"

namespace quillfen::server {

class ServerRuntime {
 public:
  /// Makes everything the runtime needs before anything runs on it: the contexts' event
  /// demultiplexers, the worker threads (running from here on) and the blocking pool. The
  /// system error when any of them cannot be made.
  static support::Result<std::unique_ptr<ServerRuntime>> build();
  /// Stops every io_context and joins every thread.
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  /// The main thread's context, which the caller runs.
  boost::asio::io_context& io() { return io_; }
  support::BlockingPool& blocking() { return *blocking_; }
  /// The worker context for the next task, taking the workers in turn. Main thread only.
  boost::asio::any_io_executor next_worker();

 private:
  ServerRuntime();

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
  std::unique_ptr<support::BlockingPool> blocking_;
};

}  // namespace quillfen::server
