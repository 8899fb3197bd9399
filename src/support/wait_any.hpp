#pragma once
/// The waits of a selection (selector.hpp): each completes once its branch may be ready and
/// takes nothing off its source; wait_any() ends with the first of them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <vector>

namespace quillfen::support {

/// Completes once its branch may be ready. Cancelled, it ends quietly (never by an exception)
/// and has taken nothing.
using Wait = std::function<boost::asio::awaitable<void>()>;

/// Waits until the first of `waits` completes, cancels the others and returns once all have
/// ended. A cancellation of the caller reaches every wait. `waits` must not be empty: nothing
/// would ever end the wait.
boost::asio::awaitable<void> wait_any(std::vector<Wait> waits);

/// A wait for `object` (a descriptor or a socket) to become readable or writable.
template <class Waitable>
Wait wait_ready(Waitable& object, typename Waitable::wait_type type) {
  return [&object, type]() -> boost::asio::awaitable<void> {
    co_await object.async_wait(type, boost::asio::as_tuple(boost::asio::use_awaitable));
  };
}

/// A wait for `timer` to expire.
Wait wait_expiry(boost::asio::steady_timer& timer);

}  // namespace quillfen::support
