#include "client_modules/mod/runtime.hpp"

#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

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
      runtime->workers_.emplace_back([io = &runtime->io_] {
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
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.join();
  current_ = nullptr;
}

support::Result<void> Runtime::block_on(asio::awaitable<support::Result<void>> task) {
  std::optional<support::Result<void>> result;
  asio::co_spawn(asio::make_strand(io_), std::move(task),
                 [this, &result](std::exception_ptr error, support::Result<void> value) {
                   if (error) support::fatal_exception(error);
                   result.emplace(std::move(value));
                   io_.stop();
                 });
  io_.run();
  // io_.stop() is called only by the completion above.
  return std::move(*result);
}

asio::thread_pool& Runtime::blocking_pool() {
  support::expect(current_ != nullptr, "no runtime");
  return current_->blocking_;
}

}  // namespace quillfen::client_modules::mod
