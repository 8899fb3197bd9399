/*
 * Tracks a position in a run of byte pieces. index_ and offset_ name the next unwritten byte, and
 * remaining_, summed once at construction, counts all unwritten bytes. fill describes the rest as
 * iovecs without moving, consume advances after a write, and copy_rest copies the unwritten tail.
 */
#include "support/gather.hpp"

#include <cassert>

namespace quillfen::support {

GatherCursor::GatherCursor(std::span<const Piece> pieces) : pieces_(pieces) {
  for (const auto& piece : pieces_) remaining_ += piece.size();
}

std::size_t GatherCursor::fill(std::span<iovec> out) const {
  std::size_t used = 0;
  std::size_t offset = offset_;
  // Only the first piece visited starts at offset_; each later one starts at 0.
  for (std::size_t i = index_; i < pieces_.size() && used < out.size(); ++i, offset = 0) {
    const Piece rest = pieces_[i].subspan(offset);
    if (rest.empty()) continue;
    out[used++] = iovec{const_cast<std::uint8_t*>(rest.data()), rest.size()};
  }
  return used;
}

void GatherCursor::consume(std::size_t n) {
  assert(n <= remaining_);
  remaining_ -= n;
  // The loop also runs with n == 0 to step past pieces that are used up or empty, so index_ lands
  // on a piece with bytes left: pieces {3,0,2} and consume(3) give index 1, then index 2 with
  // offset 0.
  while (n > 0 || (index_ < pieces_.size() && offset_ == pieces_[index_].size())) {
    const std::size_t left = pieces_[index_].size() - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    ++index_;
    offset_ = 0;
  }
}

void GatherCursor::copy_rest(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + remaining_);
  std::size_t offset = offset_;
  for (std::size_t i = index_; i < pieces_.size(); ++i, offset = 0) {
    const Piece rest = pieces_[i].subspan(offset);
    out.insert(out.end(), rest.begin(), rest.end());
  }
}

}  // namespace quillfen::support
