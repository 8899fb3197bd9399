#include "support/fd_write.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>

namespace quillfen::support {

void write_whole(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output may be non-blocking (an asynchronous stream of this process, or a
      // pipe shared with the parent): a full pipe is not a failure, and giving up here would
      // leave half a line for the next write to run into.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quillfen::support
