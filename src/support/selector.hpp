#pragma once
/// Waiting on several sources at once without losing anything.
///
/// A selection runs over a fixed list of branches in a fixed cyclic order. Each look takes the
/// set of branches that are ready now, found without waiting, and picks the first of them in
/// cyclic order from a start drawn at random, so that no branch starves another. When none is
/// ready, the caller waits with wait_any() on the waits of the branches that take part and
/// then looks again:
///
///   for (;;) {
///     if (auto b = selector.choose(ready_now())) { take(*b); continue; }
///     co_await support::wait_any(waits_of_enabled_branches());
///   }
///
/// A losing branch keeps its data because a wait takes nothing off its source: it only tells
/// that the source may have become ready (a descriptor's readiness, a timer, a Pending result
/// that an operation under way keeps for itself). The first wait to complete ends wait_any;
/// the others are cancelled, read that as a value and end. The branch is then taken by an
/// operation that does not wait, so a branch found ready but not taken is found again by the
/// next look.

#include <bitset>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/fault.hpp"

namespace quillfen::support {

/// Completes once its branch may be ready. Cancelled, it ends quietly (never by an exception)
/// and has taken nothing.
using Wait = std::function<boost::asio::awaitable<void>()>;

/// A start from 0 to `count` - 1, from a generator of the calling thread.
std::size_t draw_start(std::size_t count);

/// The choice among `N` branches in their fixed cyclic order.
template <std::size_t N>
class Selector {
 public:
  using Set = std::bitset<N>;
  /// `draw` yields the starting branch of each look, 0 to N - 1.
  explicit Selector(std::function<std::size_t()> draw = [] { return draw_start(N); })
      : draw_(std::move(draw)) {}

  /// The first branch of `ready` in cyclic order from a newly drawn start; none when no
  /// branch is ready (and then nothing is drawn).
  std::optional<std::size_t> choose(const Set& ready) {
    if (ready.none()) return std::nullopt;
    const std::size_t start = draw_() % N;
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t b = (start + i) % N;
      if (ready[b]) return b;
    }
    return std::nullopt;
  }

 private:
  std::function<std::size_t()> draw_;
};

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

/// A wake-up on one executor for one waiter at a time, without a timer behind it: a timer
/// would cost a system call to re-arm on every wait, and a busy stream waits thousands of
/// times a second. notify() completes the wait under way, or, when none is, the next one at
/// once, so a notification that comes before its wait is not lost; several notifications
/// before one wait count once. A cancelled wait completes too. Completions always go
/// through the executor, never inside notify() or async_wait().
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  // A waiter never completed goes with us; its cancellation must not reach us afterwards.
  ~Wakeup() {
    if (slot_.is_connected()) slot_.clear();
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          waiter_.emplace(std::move(handler));
          if (std::exchange(notified_, false)) return complete();
          slot_ = boost::asio::get_associated_cancellation_slot(*waiter_);
          if (slot_.is_connected()) {
            slot_.assign([this](boost::asio::cancellation_type) { complete(); });
          }
        },
        token);
  }

  void notify() {
    if (waiter_) {
      complete();
    } else {
      notified_ = true;
    }
  }

 private:
  void complete() {
    if (!waiter_) return;
    if (slot_.is_connected()) slot_.clear();
    slot_ = boost::asio::cancellation_slot();
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    boost::asio::post(executor_, std::move(waiter));
  }

  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  bool notified_ = false;
};

/// The result of one operation under way in the background, kept until it is taken: the branch
/// for a source that cannot be read without taking its data (a thread blocked in a read, a
/// stream that is not polled), so that a pass that takes another branch leaves the operation
/// running and its result waiting. Everything runs on one executor; the operation may outlive
/// the Pending, whose state it shares.
template <class T>
class Pending {
 public:
  explicit Pending(boost::asio::any_io_executor executor)
      : Pending(executor, std::make_shared<Wakeup>(executor)) {}
  /// Notifies `wake` when a result is kept, so that one wait on it serves several sources.
  Pending(boost::asio::any_io_executor executor, std::shared_ptr<Wakeup> wake)
      : state_(std::make_shared<State>(std::move(executor), std::move(wake))) {}

  /// Nothing under way and nothing kept.
  bool idle() const { return !state_->in_flight && !state_->result; }
  bool in_flight() const { return state_->in_flight; }
  /// A result waits to be taken.
  bool ready() const { return state_->result.has_value(); }

  /// Runs `operation` on the executor; its result is kept when it ends. A cancellation from
  /// settle() reaches it as a value, never as an exception. Only when idle().
  void start(boost::asio::awaitable<T> operation) {
    begin();
    boost::asio::co_spawn(state_->executor, optional_of(std::move(operation)),
                          boost::asio::bind_cancellation_slot(
                              state_->cancel.slot(),
                              [state = state_](std::exception_ptr error, std::optional<T> result) {
                                // An operation ends with an exception only through a fault of our
                                // own.
                                if (error) fatal_exception(error);
                                if (!result) fatal("an operation ended without its result");
                                state->finish(std::move(*result));
                              }));
  }

  /// For an operation that ends through a handler of its own: marks it under way. Only when
  /// idle().
  void begin() { state_->in_flight = true; }
  /// The handler that ends an operation marked by begin(); call it on the executor.
  std::function<void(T)> completion() {
    return [state = state_](T result) { state->finish(std::move(result)); };
  }

  /// The kept result; only when ready().
  T take() {
    T result = std::move(*state_->result);
    state_->result.reset();
    return result;
  }

  /// A wait that completes once a result is kept (at once when one is).
  Wait wait() {
    return [state = state_]() -> boost::asio::awaitable<void> {
      while (!state->result) {
        co_await state->wake->async_wait(boost::asio::use_awaitable);
        auto cancelled = co_await boost::asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != boost::asio::cancellation_type::none) co_return;
      }
    };
  }

  /// Cancels an operation started by start() and returns once it has ended; its result is
  /// kept as any other.
  boost::asio::awaitable<void> settle() {
    if (!state_->in_flight) co_return;
    state_->cancel.emit(boost::asio::cancellation_type::terminal);
    auto ended = wait();
    co_await ended();
  }

 private:
  // co_spawn wants a result it can make empty; settle() cancels the operation, which reads
  // that as a value.
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> operation) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(operation);
  }

  struct State {
    State(boost::asio::any_io_executor e, std::shared_ptr<Wakeup> w)
        : executor(std::move(e)), wake(std::move(w)) {}
    void finish(T value) {
      in_flight = false;
      result.emplace(std::move(value));
      wake->notify();
    }
    boost::asio::any_io_executor executor;
    std::shared_ptr<Wakeup> wake;
    boost::asio::cancellation_signal cancel;
    bool in_flight = false;
    std::optional<T> result;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::support
