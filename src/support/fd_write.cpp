#include "support/fd_write.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace quillfen::support {

void write_whole(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quillfen::support
