#include "client_modules/mod/runtime.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include "support/fault.hpp"
#include "support/processors.hpp"
#include "support/runtime_parts.hpp"

namespace quillfen::client_modules::mod {

namespace asio = boost::asio;

namespace {

constexpr std::size_t blocking_threads = 2;

// Ties the runtime to its main context, whose services live as long as the context: an
// executor of the context then leads back to the runtime without a global.
class RuntimeLink final : public asio::execution_context::service {
 public:
  // The key Asio finds the service under; it holds no state.
  static asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& owner) : service(owner) {}
  void bind(ClientRuntime& runtime) { runtime_ = &runtime; }
  // Null on a context that no client runtime owns.
  ClientRuntime* runtime() const { return runtime_; }

 private:
  void shutdown() override {}

  ClientRuntime* runtime_ = nullptr;
};

asio::execution_context::id RuntimeLink::id;

}  // namespace

ClientRuntime::ClientRuntime() { asio::use_service<RuntimeLink>(main_).bind(*this); }

support::Result<std::unique_ptr<ClientRuntime>> ClientRuntime::build() {
  std::unique_ptr<ClientRuntime> runtime(new ClientRuntime());
  QUILLFEN_TRY_VOID(support::set_up_reactor(runtime->main_));
  runtime->blocking_ = support::BlockingPool::on_demand(blocking_threads);
  return runtime;
}

ClientRuntime::~ClientRuntime() {
  workers_io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.reset();
}

support::Result<void> ClientRuntime::start_workers() {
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

support::Result<void> ClientRuntime::block_on(asio::awaitable<support::Result<void>> task) {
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

ClientRuntime& ClientRuntime::of(const asio::any_io_executor& main_executor) {
  asio::execution_context& context =
      asio::query(main_executor, asio::execution::context_as<asio::execution_context&>);
  ClientRuntime* runtime = asio::use_service<RuntimeLink>(context).runtime();
  support::expect(runtime != nullptr, "no client runtime runs this task");
  return *runtime;
}

asio::any_io_executor ClientRuntime::worker_executor() {
  std::call_once(workers_started_, [this] {
    if (auto started = start_workers(); !started) support::refuse_runtime(started.error());
  });
  return workers_io_.get_executor();
}

}  // namespace quillfen::client_modules::mod
