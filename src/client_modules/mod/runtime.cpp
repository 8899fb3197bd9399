#include "client_modules/mod/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "support/fault.hpp"
#include "support/processors.hpp"
#include "support/runtime_parts.hpp"

namespace quillfen::client_modules::mod {

namespace asio = boost::asio;

Runtime* Runtime::current_ = nullptr;

namespace {

constexpr std::size_t blocking_threads = 2;

}  // namespace

Runtime::Runtime() = default;

support::Result<std::unique_ptr<Runtime>> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  QUILLFEN_TRY_VOID(support::set_up_reactor(runtime->main_));
  runtime->blocking_ = support::BlockingPool::on_demand(blocking_threads);
  current_ = runtime.get();
  return runtime;
}

Runtime::~Runtime() {
  workers_io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.reset();
  if (current_ == this) current_ = nullptr;
}

support::Result<void> Runtime::start_workers() {
  QUILLFEN_TRY_VOID(support::set_up_reactor(workers_io_));
  for (unsigned i = 0; i < support::default_worker_count(); ++i) {
    QUILLFEN_TRY(auto worker, support::start_thread([io = &workers_io_] {
                   auto guard = asio::make_work_guard(*io);
                   io->run();
                 }));
    workers_.push_back(std::move(worker));
  }
  return {};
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
  Runtime& runtime = *current_;
  std::call_once(runtime.workers_started_, [&runtime] {
    if (auto started = runtime.start_workers(); !started) support::refuse_runtime(started.error());
  });
  return runtime.workers_io_.get_executor();
}

support::BlockingPool& Runtime::blocking_pool() {
  support::expect(current_ != nullptr, "no runtime");
  return *current_->blocking_;
}

}  // namespace quillfen::client_modules::mod
