#include "bin/server/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include "bin/server/processors.hpp"

namespace quillfen::server {
namespace {

/// One per processor the process may run on.
unsigned worker_count() {
  unsigned n = processors_in_affinity();
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

/// A context that one thread runs: its own completions skip the shared queue's lock and
/// wake-ups. Other threads may still post to it.
constexpr int one_thread = 1;

}  // namespace

Runtime::Worker::Worker() : io(one_thread), work(io.get_executor()) {
  // A first I/O object sets up the context's event demultiplexer and its descriptors now, so
  // the server holds them all from the start rather than growing as sessions spread.
  boost::asio::steady_timer set_up(io);
}

Runtime::Runtime() : io_(one_thread), work_(io_.get_executor()), blocking_(2) {
  for (unsigned i = 0; i < worker_count(); ++i) workers_.push_back(std::make_unique<Worker>());
}

Runtime::~Runtime() {
  stop();
  blocking_.join();
}

boost::asio::any_io_executor Runtime::next_worker() {
  Worker& w = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  return w.io.get_executor();
}

void Runtime::start_workers() {
  for (auto& w : workers_) {
    w->thread = std::thread([&io = w->io] { io.run(); });
  }
}

void Runtime::stop() {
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

}  // namespace quillfen::server
