#pragma once
/// The handler of an operation that the session's task completes for another task.
///
/// It keeps the handler's executor busy while the operation is under way (the client's main
/// thread runs only while it has work), and completes by posting to that executor, never
/// inline, so the task never runs the caller's code on its strand.

#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace quillfen::client_modules::backends::ssh {

template <class... Args>
class Completion {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  Completion() = default;
  /// `fallback` runs the handler when it has no executor of its own.
  Completion(Handler handler, const boost::asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        fallback_(fallback),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  Completion(Completion&&) noexcept = default;
  // Boost 1.81's any_completion_handler assigns by copying its source, which wraps the handler
  // in itself without end; a completion is only ever constructed.
  Completion& operator=(Completion&&) = delete;

  explicit operator bool() const { return static_cast<bool>(handler_); }

  /// Posts the handler with `args` through `fallback` to the handler's own executor; the
  /// completion is empty afterwards.
  void complete(Args... args) {
    const auto executor = boost::asio::get_associated_executor(handler_, fallback_);
    boost::asio::post(fallback_,
                      boost::asio::bind_executor(executor, [handler = std::move(handler_),
                                                            ... args = std::move(args)]() mutable {
                        std::move(handler)(std::move(args)...);
                      }));
    work_ = boost::asio::any_completion_executor();
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor fallback_;
  boost::asio::any_completion_executor work_;
};

}  // namespace quillfen::client_modules::backends::ssh
