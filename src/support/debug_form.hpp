#pragma once
/// Debug forms of values, shared by the protocol's log form, its error texts and log fields.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillfen::support {

/// Appends `text` in double quotes with backslash escapes: \" \\ \n \t \r \0, and every other
/// control character (U+0000-U+001F, U+007F, U+0080-U+009F) as \u{hex}, lower case, no
/// leading zeros. Every other character, and any byte that is not valid UTF-8, is kept.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

/// Appends bytes as the bracketed list of their decimal values: [104, 105, 10], or [].
void append_debug_bytes(std::string& out, std::span<const std::uint8_t> bytes);
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quillfen::support
