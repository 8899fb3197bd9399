#include "bin/server/runtime.hpp"

namespace quillfen::server {
namespace {

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime()
    : io_(static_cast<int>(worker_count()) + 1), work_(io_.get_executor()), blocking_(2) {}

Runtime::~Runtime() {
  stop();
  blocking_.join();
}

void Runtime::start_workers() {
  for (unsigned i = 0; i < worker_count(); ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace quillfen::server
