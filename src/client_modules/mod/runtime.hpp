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
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/blocking_pool.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::mod {

class ClientRuntime {
 public:
  /// Makes what every run needs before anything runs on it: the main context's event
  /// demultiplexer; the system error when it cannot be made.
  static support::Result<std::unique_ptr<ClientRuntime>> build();
  /// Stops the io_contexts and joins every thread of the runtime.
  ~ClientRuntime();
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  /// Runs `task` on the main thread until it ends.
  support::Result<void> block_on(boost::asio::awaitable<support::Result<void>> task);

  /// The runtime whose main thread runs `main_executor`. The module callables have a fixed
  /// shape and hold no state, so a module finds its runtime through the executor of the main
  /// task that awaits it; any other executor is a fatal fault.
  static ClientRuntime& of(const boost::asio::any_io_executor& main_executor);

  /// Where tasks that modules start run; the first call starts the worker threads, and a
  /// refusal of the system then ends the program as a runtime that cannot be built does.
  boost::asio::any_io_executor worker_executor();

  /// The pool for blocking work.
  support::BlockingPool& blocking_pool() { return *blocking_; }

 private:
  ClientRuntime();
  /// The workers' demultiplexer and threads, made on first use.
  support::Result<void> start_workers();

  boost::asio::io_context main_;
  boost::asio::io_context workers_io_;
  std::once_flag workers_started_;
  std::vector<std::thread> workers_;
  std::unique_ptr<support::BlockingPool> blocking_;
};

}  // namespace quillfen::client_modules::mod
