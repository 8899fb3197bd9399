#pragma once
/// The client's asynchronous runtime. The main task runs on the main thread alone, on an
/// io_context of its own, so that its many small steps never hop between threads; tasks that
/// modules start run on the worker threads, one per processor in the affinity set; blocking
/// calls (name resolution) go to a small pool so that they never hold up a task.
///
/// Most runs need neither: a command through a local socket only reads and writes on the main
/// thread. So the workers start when the first task is handed to them and the pool's threads
/// when blocking work comes, and a short run pays for no thread it does not use.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/blocking_pool.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::mod {

class Runtime {
 public:
  /// Makes what every run needs before anything runs on it: the main context's event
  /// demultiplexer; the system error when it cannot be made.
  static support::Result<std::unique_ptr<Runtime>> build();
  /// Stops the io_contexts and joins every thread of the runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` on the main thread until it ends.
  support::Result<void> block_on(boost::asio::awaitable<support::Result<void>> task);

  /// Where tasks that modules start run; the first call starts the worker threads, and a
  /// refusal of the system then ends the program as a runtime that cannot be built does.
  static boost::asio::any_io_executor worker_executor();

  /// The pool of the runtime that exists; the program has exactly one.
  static support::BlockingPool& blocking_pool();

 private:
  Runtime();
  /// The workers' demultiplexer and threads, made on first use.
  support::Result<void> start_workers();

  boost::asio::io_context main_;
  boost::asio::io_context workers_io_;
  std::once_flag workers_started_;
  std::vector<std::thread> workers_;
  std::unique_ptr<support::BlockingPool> blocking_;
  static Runtime* current_;
};

/// Runs `work` on the blocking pool and resumes on the caller's executor with its result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  return support::run_blocking(Runtime::blocking_pool(), std::move(work));
}

}  // namespace quillfen::client_modules::mod
