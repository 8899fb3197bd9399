#pragma once
/// The writing side of a connection for the message writer: sends at once when the socket
/// takes the bytes, and waits through the runtime only when it is full, so a send that succeeds
/// costs no trip through the scheduler.

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <tuple>

namespace quillfen::server {

template <class Socket>
class SendNow {
 public:
  explicit SendNow(Socket& socket) : socket_(&socket) {}

  template <class Token>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_write_some(
      boost::asio::const_buffer data, Token token) {
    for (;;) {
      const ssize_t n =
          ::send(socket_->native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) co_return std::tuple{boost::system::error_code{}, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()),
                             std::size_t{0}};
      }
      break;
    }
    co_return co_await socket_->async_write_some(data, std::move(token));
  }

 private:
  Socket* socket_;
};

}  // namespace quillfen::server
