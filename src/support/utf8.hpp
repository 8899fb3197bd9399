#pragma once
/// UTF-8 checks for the CBOR decoder, the command lines and the client's text output: strict (no
/// overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillfen::support {

/// Whether all of `text` is valid UTF-8.
bool utf8_valid(std::string_view text);

/// The length of the longest valid prefix; equals bytes.size() when all of it is valid.
std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes);

/// Where valid UTF-8 stops: the length of the valid prefix, and the length of the invalid
/// sequence there (its maximal valid prefix, at least one byte), or none when the bytes end
/// inside a sequence that is valid so far.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> invalid_length;
};

/// The first fault of the bytes; none when all of them are valid.
std::optional<Utf8Fault> utf8_first_fault(std::span<const std::uint8_t> bytes);

/// The bytes as text, every invalid sequence (its maximal valid prefix, at least one byte)
/// replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quillfen::support
