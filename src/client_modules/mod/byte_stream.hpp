#pragma once
/// ByteStream: the owned, bidirectional byte stream that a backend hands to a frontend.
///
/// The backend is chosen at run time (a socket or an SSH channel), so the stream is
/// type-erased. It has the shape of an Asio stream (async_read_some, async_write_some, plus
/// async_flush), so the protocol's message reader and writer take it like any socket. One
/// read and one write may be pending at the same time; per-operation cancellation reaches
/// the underlying object. Destroying the stream closes it.

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace quillfen::client_modules::mod {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  /// Called with the error, or with the number of bytes read.
  using ReadHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  /// Called with the error, or with the number of bytes written.
  using WriteHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using FlushHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  /// What a concrete stream implements. Handlers must not be called from inside the call.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    /// A read of 0 bytes with no error is the end of the stream.
    virtual void read_some(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, WriteHandler handler) = 0;
    virtual void flush(FlushHandler handler) = 0;
    /// Writes what the stream takes now, without waiting; for a stream that keeps nothing
    /// above the kernel, so that bytes taken are flushed. A stream that cannot fails with
    /// would_block and takes nothing.
    virtual std::size_t try_write_some(boost::asio::const_buffer, boost::system::error_code& ec) {
      ec = boost::asio::error::would_block;
      return 0;
    }
  };

  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  /// Wraps a connected Asio socket; flushing it does nothing.
  template <class Socket>
  static ByteStream from_socket(Socket socket);

  executor_type get_executor() { return impl_->get_executor(); }

  /// Reads into the first non-empty buffer of the sequence.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::mutable_buffer buffer) {
          impl->read_some(buffer, std::move(handler));
        },
        token, impl_.get(), first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::const_buffer buffer) {
          impl->write_some(buffer, std::move(handler));
        },
        token, impl_.get(), first_buffer<boost::asio::const_buffer>(buffers));
  }

  /// Writes what the stream takes at once (Impl::try_write_some); would_block when it takes
  /// nothing now or cannot write without waiting.
  std::size_t write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return impl_->try_write_some(buffer, ec);
  }

  /// Completes once everything written so far has been taken by the transport (the kernel's
  /// socket buffer, or the SSH session's send buffer), which sends it on its own from there.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Impl* impl) { impl->flush(std::move(handler)); }, token, impl_.get());
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class Socket>
class SocketStream final : public ByteStream::Impl {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {
    // Asio's own operations do not mind; try_write_some needs a write that never waits.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    can_try_ = !ec;
  }
  ByteStream::executor_type get_executor() override { return socket_.get_executor(); }
  void read_some(boost::asio::mutable_buffer buffer, ByteStream::ReadHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write_some(boost::asio::const_buffer buffer, ByteStream::WriteHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }
  std::size_t try_write_some(boost::asio::const_buffer buffer,
                             boost::system::error_code& ec) override {
    if (!can_try_) return ByteStream::Impl::try_write_some(buffer, ec);
    return socket_.write_some(buffer, ec);
  }
  void flush(ByteStream::FlushHandler handler) override {
    // Nothing is buffered above the kernel; complete through the executor, never inline.
    boost::asio::post(socket_.get_executor(), [handler = std::move(handler)]() mutable {
      std::move(handler)(boost::system::error_code());
    });
  }

 private:
  Socket socket_;
  bool can_try_ = false;
};

}  // namespace detail

template <class Socket>
ByteStream ByteStream::from_socket(Socket socket) {
  return ByteStream(std::make_unique<detail::SocketStream<Socket>>(std::move(socket)));
}

}  // namespace quillfen::client_modules::mod
