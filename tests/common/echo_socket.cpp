/*
 * Binds a Unix stream socket and serves connections on one thread, one after another, each echoed
 * until its peer ends its side or a write fails. The destructor's shutdown makes the blocked
 * accept fail, which ends that thread.
 */
#include "echo_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quillfen::common::test {

namespace {

void echo(int fd) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::write(fd, buffer.data() + sent, static_cast<std::size_t>(n - sent));
      if (w <= 0) return;
      sent += w;
    }
  }
}

}  // namespace

EchoSocket::EchoSocket(const std::string& path) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path longer than sun_path minus one is cut short and keeps the terminating zero of the
  // zeroed address.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ready_ = listener_ >= 0 &&
           ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(listener_, 4) == 0;
  if (!ready_) return;
  thread_ = std::thread([this] {
    for (;;) {
      // Ends when the listener is shut down.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      echo(fd);
      ::close(fd);
    }
  });
}

// The shutdown comes before the join so the accept returns, and the close comes after it so the
// thread never uses a closed descriptor.
EchoSocket::~EchoSocket() {
  if (listener_ < 0) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

}  // namespace quillfen::common::test
