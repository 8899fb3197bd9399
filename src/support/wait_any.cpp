#include "support/wait_any.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

namespace quillfen::support {

namespace asio = boost::asio;

namespace {

// The losing waits are cancelled: each reads that as a value, never as an exception.
asio::awaitable<void> quietly(Wait wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await wait();
}

}  // namespace

asio::awaitable<void> wait_any(std::vector<Wait> waits) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, quietly(Wait{}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(waits.size());
  for (auto& wait : waits)
    ops.push_back(asio::co_spawn(ex, quietly(std::move(wait)), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  for (const auto& error : errors) {
    // A wait ends with an exception only through a fault of our own.
    if (error) std::rethrow_exception(error);
  }
}

Wait wait_expiry(asio::steady_timer& timer) {
  return [&timer]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

}  // namespace quillfen::support
