#pragma once
/// The text of successive reads as whole UTF-8 characters, without any I/O. A read boundary
/// can fall inside a character; the bytes of a sequence that the end of one read's text cuts
/// short (at most 3) are held back and put in front of the next read's text, so a character
/// is shown whole once its last byte has arrived.
///
/// Each call decodes one piece: the bytes held back, then the new text. The index in an
/// error counts from the start of that piece, so it is the index into the read's text when
/// nothing was held back, and the held-back bytes come first otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/report.hpp"

namespace quillfen::client_modules::frontends::vpp {

class Utf8Carry {
 public:
  /// `text_capacity`: the longest text expected at once, so that the piece is allocated once.
  explicit Utf8Carry(std::size_t text_capacity = 0);

  /// The whole characters of the held-back bytes followed by `text`, valid until the next
  /// call; an incomplete last sequence is held back. An invalid sequence anywhere in the
  /// piece fails with "invalid utf-8 sequence of N bytes from index I", and nothing of the
  /// piece is given.
  support::Result<std::span<const std::uint8_t>> take(std::span<const std::uint8_t> text);

  /// At the end of the text: fails with "incomplete utf-8 byte sequence from index 0" when
  /// bytes are still held back (the piece that remains is those bytes alone).
  support::Result<void> finish() const;

 private:
  static constexpr std::size_t max_held = 3;
  std::array<std::uint8_t, max_held> held_{};
  std::size_t held_size_ = 0;
  std::vector<std::uint8_t> piece_;
};

}  // namespace quillfen::client_modules::frontends::vpp
