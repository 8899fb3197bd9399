#pragma once
/// The line protocol of protocol_probe: one line of hex in (a frame's payload), one line out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec_path.hpp"

namespace quillfen::protocol::test {

/// Hex digits in pairs, blanks allowed between them; nullopt when the line is not hex.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view line);

/// "OK " and the message's log form, or "ERR " and the decoder's text, with backslash, tab,
/// line feed and carriage return written as \\, \t, \n and \r.
std::string result_line(const std::vector<std::uint8_t>& payload);
/// The same, decoded on the byte-vector path `path`.
std::string result_line(const std::vector<std::uint8_t>& payload, CodecPath path);

}  // namespace quillfen::protocol::test
