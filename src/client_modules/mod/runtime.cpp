#include "client_modules/mod/runtime.hpp"

#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "support/fault.hpp"

namespace quillfen::client_modules::mod {

Runtime* Runtime::current_ = nullptr;

namespace {

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime() : blocking_(2) {}

support::Result<std::unique_ptr<Runtime>> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (unsigned i = 0; i < worker_count(); ++i) {
      runtime->workers_.emplace_back([io = &runtime->workers_io_] {
        auto guard = asio::make_work_guard(*io);
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    return Unexpected(support::Report::from_error_code(e.code()));
  }
  current_ = runtime.get();
  return runtime;
}

Runtime::~Runtime() {
  workers_io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.join();
  current_ = nullptr;
}

support::Result<void> Runtime::block_on(asio::awaitable<support::Result<void>> task) {
  std::optional<support::Result<void>> result;
  asio::co_spawn(main_, std::move(task),
                 [&result](std::exception_ptr error, support::Result<void> value) {
                   if (error) support::fatal_exception(error);
                   result.emplace(std::move(value));
                 });
  // Returns once the task and whatever it left queued on the main thread have finished;
  // stop() keeps a late completion (a read of standard input) from holding it up.
  while (!result && main_.run_one() > 0) {
  }
  main_.stop();
  support::expect(result.has_value(), "main task left nothing to run but did not finish");
  return std::move(*result);
}

asio::any_io_executor Runtime::worker_executor() {
  support::expect(current_ != nullptr, "no runtime");
  return current_->workers_io_.get_executor();
}

asio::thread_pool& Runtime::blocking_pool() {
  support::expect(current_ != nullptr, "no runtime");
  return current_->blocking_;
}

}  // namespace quillfen::client_modules::mod
