/*
 * Joins the held-back bytes and each read's text into one piece and decodes it with
 * support::utf8_first_fault. The piece is then returned whole, or it fails on an invalid sequence,
 * or its valid prefix is returned while the incomplete tail is held back.
 */
#include "client_modules/frontends/vpp/utf8_carry.hpp"

#include <algorithm>
#include <string>

#include "support/utf8.hpp"

namespace quillfen::client_modules::frontends::vpp {

using support::fail;
using support::Result;

Utf8Carry::Utf8Carry(std::size_t text_capacity) { piece_.reserve(text_capacity + max_held); }

Result<std::span<const std::uint8_t>> Utf8Carry::take(std::span<const std::uint8_t> text) {
  // The piece is rebuilt on every call, so the held bytes always come before the new text and
  // error indices count them first.
  piece_.assign(held_.begin(), held_.begin() + held_size_);
  piece_.insert(piece_.end(), text.begin(), text.end());
  const std::span<const std::uint8_t> piece(piece_);
  const auto fault = support::utf8_first_fault(piece);
  if (!fault) {
    held_size_ = 0;
    return piece;
  }
  if (fault->invalid_length) {
    return fail("invalid utf-8 sequence of " + std::to_string(*fault->invalid_length) +
                " bytes from index " + std::to_string(fault->valid_up_to));
  }
  // A sequence cut short is shorter than the longest sequence, four bytes.
  const auto tail = piece.subspan(fault->valid_up_to);
  std::copy(tail.begin(), tail.end(), held_.begin());
  held_size_ = tail.size();
  // A piece that is only an incomplete sequence yields an empty span, which the caller shows as
  // nothing.
  return piece.first(fault->valid_up_to);
}

Result<void> Utf8Carry::finish() const {
  if (held_size_ != 0) return fail("incomplete utf-8 byte sequence from index 0");
  return {};
}

}  // namespace quillfen::client_modules::frontends::vpp
