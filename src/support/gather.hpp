#pragma once
/// A run of byte pieces written as one stream with gather writes (writev, in fd_io.hpp): what a
/// write took is consumed from the front, so a short write goes on exactly where it stopped.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillfen::support {

using Piece = std::span<const std::uint8_t>;

/// The position in a run of pieces, without any I/O. The pieces must outlive the cursor.
class GatherCursor {
 public:
  explicit GatherCursor(std::span<const Piece> pieces);

  /// Bytes not yet written.
  std::size_t remaining() const { return remaining_; }
  bool done() const { return remaining_ == 0; }
  /// Describes what remains in `out`, as many pieces as fit, empty pieces skipped; the number
  /// of entries used.
  std::size_t fill(std::span<iovec> out) const;
  /// A write took `n` bytes, no more than remaining().
  void consume(std::size_t n);
  /// Appends the bytes not yet written to `out`.
  void copy_rest(std::vector<std::uint8_t>& out) const;

 private:
  std::span<const Piece> pieces_;
  std::size_t index_ = 0;   // the piece written next
  std::size_t offset_ = 0;  // bytes of it already written
  std::size_t remaining_ = 0;
};

}  // namespace quillfen::support
