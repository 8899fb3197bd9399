#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

namespace quillfen::support {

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

}  // namespace quillfen::support
