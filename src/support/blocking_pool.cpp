/*
 * Creates a pool either with every thread started at once or empty, growing as enter() finds work
 * outnumbering threads; each thread runs the shared io_context, which the work guard keeps running
 * until the destructor drops it. enter() and leave() count the work under way under the mutex,
 * which start_one() expects held.
 */
#include "support/blocking_pool.hpp"

#include "support/runtime_parts.hpp"

namespace quillfen::support {

BlockingPool::BlockingPool(std::size_t max_threads)
    : work_(io_.get_executor()), max_threads_(max_threads) {}

Result<std::unique_ptr<BlockingPool>> BlockingPool::start(std::size_t threads) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<BlockingPool> pool(new BlockingPool(threads));
  const std::lock_guard lock(pool->mutex_);
  for (std::size_t i = 0; i < threads; ++i) {
    // The pool goes with the error: its destructor lets the started threads end.
    QUILLFEN_TRY_VOID(pool->start_one());
  }
  return pool;
}

std::unique_ptr<BlockingPool> BlockingPool::on_demand(std::size_t max_threads) {
  return std::unique_ptr<BlockingPool>(new BlockingPool(max_threads));
}

BlockingPool::~BlockingPool() {
  // Without dropping the guard, run() would never return once the queue empties, and the joins
  // would block forever.
  work_.reset();
  for (auto& t : threads_) t.join();
}

Result<void> BlockingPool::start_one() {
  QUILLFEN_TRY(auto thread, start_thread([&io = io_] { io.run(); }));
  threads_.push_back(std::move(thread));
  return {};
}

std::optional<BlockingPool::Entry> BlockingPool::enter() {
  const std::lock_guard lock(mutex_);
  if (under_way_ >= threads_.size() && threads_.size() < max_threads_) {
    // A refused thread leaves the work to those running, if there are any.
    if (!start_one() && threads_.empty()) return std::nullopt;
  }
  ++under_way_;
  return Entry(*this);
}

void BlockingPool::leave() {
  const std::lock_guard lock(mutex_);
  --under_way_;
}

std::size_t BlockingPool::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace quillfen::support
