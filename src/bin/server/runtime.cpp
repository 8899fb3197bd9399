#include "bin/server/runtime.hpp"

#include "support/processors.hpp"
#include "support/runtime_parts.hpp"

namespace quillfen::server {
namespace {

/// A context that one thread runs: its own completions skip the shared queue's lock and
/// wake-ups. Other threads may still post to it.
constexpr int one_thread = 1;

constexpr std::size_t blocking_threads = 2;

}  // namespace

ServerRuntime::Worker::Worker() : io(one_thread), work(io.get_executor()) {}

ServerRuntime::ServerRuntime() : io_(one_thread), work_(io_.get_executor()) {}

support::Result<std::unique_ptr<ServerRuntime>> ServerRuntime::build() {
  std::unique_ptr<ServerRuntime> runtime(new ServerRuntime());
  // On any failure the partly built runtime goes with the error; its destructor stops and joins
  // what had started.
  QUILLFEN_TRY_VOID(support::set_up_reactor(runtime->io_));
  // Every descriptor of the workers' contexts is held from the start, rather than growing as
  // sessions spread.
  for (unsigned i = 0; i < support::default_worker_count(); ++i) {
    auto& worker = *runtime->workers_.emplace_back(std::make_unique<Worker>());
    QUILLFEN_TRY_VOID(support::set_up_reactor(worker.io));
  }
  for (auto& w : runtime->workers_) {
    QUILLFEN_TRY(w->thread, support::start_thread([&io = w->io] { io.run(); }));
  }
  QUILLFEN_TRY(runtime->blocking_, support::BlockingPool::start(blocking_threads));
  return runtime;
}

ServerRuntime::~ServerRuntime() {
  work_.reset();
  io_.stop();
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

boost::asio::any_io_executor ServerRuntime::next_worker() {
  Worker& w = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  return w.io.get_executor();
}

}  // namespace quillfen::server
