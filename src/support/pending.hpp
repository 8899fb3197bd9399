#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "support/fault.hpp"
#include "support/wait_any.hpp"
#include "support/wakeup.hpp"

namespace quillfen::support {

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
