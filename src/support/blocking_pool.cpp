#include "support/blocking_pool.hpp"

#include "support/runtime_parts.hpp"

namespace quillfen::support {

BlockingPool::BlockingPool() : work_(io_.get_executor()) {}

Result<std::unique_ptr<BlockingPool>> BlockingPool::start(std::size_t threads) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool());
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = start_thread([&io = pool->io_] { io.run(); });
    // The pool goes with the error: its destructor lets the started threads end.
    if (!thread) return Unexpected(std::move(thread).error());
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

BlockingPool::~BlockingPool() {
  work_.reset();
  for (auto& t : threads_) t.join();
}

}  // namespace quillfen::support
