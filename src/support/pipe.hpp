#pragma once
/// A pipe as two owned ends.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/expected.hpp"
#include "support/unique_fd.hpp"

namespace quillfen::support {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// A pipe whose two ends are close-on-exec from the start, so that no child started meanwhile
/// by another thread inherits them; the errno of a failed pipe2.
inline Expected<Pipe, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace quillfen::support
