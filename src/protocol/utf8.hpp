#pragma once
/// UTF-8 checks for the CBOR decoder: strict (no overlong forms, no surrogates, nothing above
/// U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillfen::protocol {

/// The length of the longest valid prefix; equals bytes.size() when all of it is valid.
std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes);

/// The bytes as text, every invalid sequence (its maximal valid prefix, at least one byte)
/// replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quillfen::protocol
