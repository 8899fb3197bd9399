#pragma once
/// next_message and send_message over any Asio-style byte stream.
///
/// Stream requirements: async_read_some(mutable_buffer, token) and
/// async_write_some(const_buffer, token), completing with (error_code, std::size_t), as Asio
/// sockets and pipes do. The end of input is asio::error::eof, or a read that succeeds with 0
/// bytes. A read that delivers bytes together with an error or the end counts as two reads:
/// the bytes, then the error. A stream that buffers writes may have async_flush(token) completing
/// with (error_code); it is awaited after every message. The reader and the writer hold a reference
/// to the stream, which must outlive both.
///
/// Both run on the caller's executor. A reader call and a writer call may be pending at the
/// same time (an Asio socket takes one read and one write at once); calls on one reader, and
/// calls on one writer, follow one another, and all of them run on one strand.
///
/// Cancellation (for example the losing branch of awaitable operators `||` or of a
/// parallel_group) is a value, never an exception, and loses nothing:
/// - next_message keeps every byte already read in its buffer, together with the decoding
///   state, and yields a `cancelled` error. It never takes a message off the buffer once its
///   cancellation has been requested, so a cancelled call cannot swallow a frame that arrived
///   while the cancellation was under way. The next call continues exactly where it stopped.
/// - send_message appends its frame to the send buffer before its first wait, unless older
///   bytes above the high-water mark must be flushed first and the cancellation comes during
///   that flush (then the message is not queued). The stream may have taken part of the send
///   buffer; the rest stays in it, ahead of the next frame, and goes out with the next call's
///   flush. The stream never receives a byte twice or out of order.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "protocol/frame_codec.hpp"
#include "protocol/protocol.hpp"
#include "protocol/stream_error.hpp"
#include "support/expected.hpp"

namespace quillfen::protocol {

using SendResult = Expected<void, StreamError>;

namespace detail {

template <class Stream>
concept HasAsyncFlush = requires(Stream& stream) {
  stream.async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
};

/// Whether the calling coroutine's cancellation has been requested:
/// `cancelled(co_await this_coro::cancellation_state)`. The state is read in place, because
/// awaiting a nested coroutine (or any operation) once a cancellation is requested throws
/// rather than returning a value, unless the caller has turned that off.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

inline bool is_cancellation(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted;
}

}  // namespace detail

/// The reading half of a connection.
template <class Stream>
class MessageReader {
 public:
  /// A read may take up to about `read_size` bytes at once (ReaderCore).
  explicit MessageReader(Stream& stream, std::size_t read_size = ReceiveBuffer::initial_capacity)
      : stream_(&stream), core_(read_size) {}

  /// The next message, an error (its text exact), or the end of the stream. A decode error
  /// leaves the reader usable: the next call yields the next frame.
  boost::asio::awaitable<Received> next_message() {
    for (;;) {
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return cancelled_error();
      if (auto done = core_.poll()) co_return std::move(*done);
      boost::system::error_code ec;
      if (deferred_) {
        ec = *std::exchange(deferred_, std::nullopt);
      } else {
        const auto space = core_.read_space();
        std::size_t n = 0;
        std::tie(ec, n) =
            co_await stream_->async_read_some(boost::asio::buffer(space.data(), space.size()),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        if (n > 0) {
          core_.received(n);
          if (detail::is_cancellation(ec)) co_return cancelled_error();
          // The bytes come first: an error or end delivered with them is the next read's.
          if (ec) deferred_ = ec;
          continue;
        }
      }
      if (detail::is_cancellation(ec)) co_return cancelled_error();
      if (!ec || ec == boost::asio::error::eof) {
        if (auto done = core_.end_of_input()) co_return std::move(*done);
      } else {
        co_return core_.read_failed(io_error(ec));
      }
    }
  }

  /// Whether next_message would complete without reading from the stream (a frame or an
  /// outcome already in hand), for callers that wait for readiness before they call it.
  bool ready() const { return core_.ready() || deferred_.has_value(); }

  /// For callers that poll the stream themselves: takes what one read finds at once, without
  /// waiting, and tells whether next_message now completes without reading (ready()). Needs
  /// read_some(mutable_buffer, error_code&) that fails with would_block rather than wait, as
  /// an Asio socket in non-blocking mode does. The end of input or an error it meets is kept
  /// for next_message, after the bytes before it.
  bool try_fill() {
    if (ready()) return true;
    const auto space = core_.read_space();
    boost::system::error_code ec;
    const std::size_t n = stream_->read_some(boost::asio::buffer(space.data(), space.size()), ec);
    if (n > 0) {
      core_.received(n);
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        deferred_ = ec;
      }
    } else if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again &&
               ec != boost::asio::error::interrupted) {
      deferred_ = ec ? ec : boost::asio::error::eof;
    }
    return ready();
  }

 private:
  Stream* stream_;
  ReaderCore core_;
  std::optional<boost::system::error_code> deferred_;
};

/// The writing half of a connection.
template <class Stream>
class MessageWriter {
 public:
  explicit MessageWriter(Stream& stream) : stream_(&stream) {}

  /// Writes `message` as one frame and completes once the stream has taken it and has been
  /// flushed. Errors: "frame size too big" (nothing queued), "failed to write frame to
  /// transport" (the stream took 0 bytes), the stream's own error, cancelled; after any of
  /// them the unsent bytes stay queued.
  boost::asio::awaitable<SendResult> send_message(Protocol message) {
    if (core_.above_high_water()) {
      if (auto flushed = co_await flush(); !flushed) co_return flushed;
      // A cancellation that came during that flush, after its last look, is ours to answer.
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        co_return Unexpected(cancelled_error());
      }
    }
    if (auto appended = core_.append(message); !appended) co_return appended;
    co_return co_await flush();
  }

  /// Queues `message` as one frame behind what is queued, without writing it; flush() sends
  /// it. For a caller that sends the frames of one step together, so that the stream takes
  /// them in one write where it can. Error: "frame size too big" (nothing queued).
  SendResult queue(const Protocol& message) { return core_.append(message); }
  /// The same for a message whose bytes are borrowed: they are encoded straight into the
  /// send buffer, with no copy of them in between.
  template <class Message>
  SendResult queue(const Borrowed<Message>& message) {
    return core_.append(message);
  }

  /// Writes whatever is queued and flushes the stream.
  boost::asio::awaitable<SendResult> flush() {
    while (!core_.pending().empty()) {
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Unexpected(cancelled_error());
      const auto pending = core_.pending();
      auto [ec, n] =
          co_await stream_->async_write_some(boost::asio::buffer(pending.data(), pending.size()),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      core_.consume(n);
      if (detail::is_cancellation(ec)) co_return Unexpected(cancelled_error());
      if (ec) co_return Unexpected(io_error(ec));
      if (n == 0) co_return Unexpected(write_zero_error());
    }
    if constexpr (detail::HasAsyncFlush<Stream>) {
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Unexpected(cancelled_error());
      auto [ec] = co_await stream_->async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (detail::is_cancellation(ec)) co_return Unexpected(cancelled_error());
      if (ec) co_return Unexpected(io_error(ec));
    }
    co_return SendResult{};
  }

  /// For a stream that can take bytes without waiting (write_some(const_buffer, error_code&)
  /// failing with would_block rather than waiting, as an Asio socket in non-blocking mode
  /// does) and keeps nothing above the kernel: writes what the stream takes now. True once
  /// nothing is left queued; what is left goes out with the next flush().
  Expected<bool, StreamError> try_flush() {
    while (!core_.pending().empty()) {
      const auto pending = core_.pending();
      boost::system::error_code ec;
      const std::size_t n =
          stream_->write_some(boost::asio::buffer(pending.data(), pending.size()), ec);
      core_.consume(n);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        return false;
      }
      if (ec == boost::asio::error::interrupted) continue;
      if (ec) return Unexpected(io_error(ec));
      if (n == 0) return Unexpected(write_zero_error());
    }
    return true;
  }

  /// Bytes queued but not yet taken by the stream.
  std::size_t queued() const { return core_.pending().size(); }

 private:
  Stream* stream_;
  WriterCore core_;
};

template <class Stream>
boost::asio::awaitable<Received> next_message(MessageReader<Stream>& reader) {
  return reader.next_message();
}

template <class Stream>
boost::asio::awaitable<SendResult> send_message(MessageWriter<Stream>& writer, Protocol message) {
  return writer.send_message(std::move(message));
}

}  // namespace quillfen::protocol
