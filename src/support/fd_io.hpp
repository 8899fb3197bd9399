#pragma once
/// Writing to descriptors, with one policy for every writer of the programs.
///
/// A write that a signal interrupts (EINTR) is made again. A descriptor that takes nothing
/// more now (EAGAIN) ends a `_now` write, which is for descriptors of our own that are
/// non-blocking on purpose and whose caller waits for them itself; an `_all` write waits with
/// poll(2) until the descriptor takes more, since a descriptor we were given may have been
/// left non-blocking by whoever shares it, and a full pipe is no failure. Any other error ends
/// the write with its errno, after what was written before it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/expected.hpp"
#include "support/gather.hpp"

namespace quillfen::support {

/// Writes what the descriptor takes now of what remains and consumes that from `cursor`.
Expected<void, int> write_gather_now(int fd, GatherCursor& cursor);

/// Writes all that remains of `cursor`; what was written before a failure is consumed.
Expected<void, int> write_gather_all(int fd, GatherCursor& cursor);

/// The number of bytes of `bytes` the descriptor takes now.
Expected<std::size_t, int> write_now(int fd, std::span<const std::uint8_t> bytes);

/// Writes all of `bytes`.
Expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

/// Writes all of `text`.
inline Expected<void, int> write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// Blocks until `fd` is ready for `events` (POLLIN, POLLOUT), or has failed or ended.
void block_until_ready(int fd, short events);

}  // namespace quillfen::support
