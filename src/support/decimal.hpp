#pragma once
/// Numbers written in plain decimal, as the command lines and the jump text take them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillfen::support {

/// A decimal number from 0 to `max`, optionally after a '+': no other sign, blank or base.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace quillfen::support
