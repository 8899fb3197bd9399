#pragma once
/// A byte stream for tests that plays a script: each read and each write does what its step
/// says, completing through the executor as a socket would. A stall step stays pending until
/// it is cancelled, and can trigger another event at that moment, so that races are exact.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace quillfen::protocol::test {

using boost::system::error_code;

class ScriptedStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  struct Read {
    std::vector<std::uint8_t> bytes;  // as much as fits is delivered; the rest stays
    error_code error;                 // delivered after the bytes, with them
    bool stall = false;               // pending until cancelled
    bool trigger_first = false;       // call on_trigger before completing
  };
  struct Write {
    std::size_t accept = std::numeric_limits<std::size_t>::max();
    error_code error;
    bool stall = false;
    bool trigger_first = false;  // call on_trigger before completing
  };

  explicit ScriptedStream(executor_type ex) : ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }

  /// Reads past the script see the end of the stream; writes past it take everything.
  std::deque<Read> reads;
  std::deque<Write> writes;
  /// Called when a stall step begins, before a trigger_first read or write completes, and
  /// before a flush completes while trigger_flushes is set.
  std::function<void()> on_trigger;
  bool trigger_flushes = false;

  std::vector<std::uint8_t> written;
  int read_calls = 0;
  int flushes = 0;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          start_read(Handler(std::move(handler)), buffer);
        },
        token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          start_write(Handler(std::move(handler)), buffer);
        },
        token, boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          ++flushes;
          if (trigger_flushes && on_trigger) on_trigger();
          boost::asio::post(ex_, boost::asio::append(std::move(handler), error_code{}));
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

  void complete(Handler handler, error_code ec, std::size_t n) {
    boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
  }

  void stall(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    pending_ = std::move(handler);
    if (slot.is_connected()) {
      slot.assign([this](boost::asio::cancellation_type) {
        if (pending_)
          complete(std::move(*std::exchange(pending_, std::nullopt)),
                   boost::asio::error::operation_aborted, 0);
      });
    }
    if (on_trigger) on_trigger();
  }

  void start_read(Handler handler, boost::asio::mutable_buffer buffer) {
    ++read_calls;
    if (reads.empty()) return complete(std::move(handler), boost::asio::error::eof, 0);
    Read& step = reads.front();
    if (step.stall) {
      reads.pop_front();
      return stall(std::move(handler));
    }
    const std::size_t n = std::min(buffer.size(), step.bytes.size());
    if (n != 0) std::memcpy(buffer.data(), step.bytes.data(), n);
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    error_code ec;
    const bool trigger = step.trigger_first;
    if (step.bytes.empty()) {
      ec = step.error;
      reads.pop_front();
    }
    if (trigger && on_trigger) on_trigger();
    complete(std::move(handler), ec, n);
  }

  void start_write(Handler handler, boost::asio::const_buffer buffer) {
    Write step;
    if (!writes.empty()) {
      step = writes.front();
      writes.pop_front();
    }
    if (step.stall) return stall(std::move(handler));
    const std::size_t n = std::min(step.accept, buffer.size());
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    written.insert(written.end(), p, p + n);
    if (step.trigger_first && on_trigger) on_trigger();
    complete(std::move(handler), step.error, n);
  }

  executor_type ex_;
  std::optional<Handler> pending_;
};

}  // namespace quillfen::protocol::test
