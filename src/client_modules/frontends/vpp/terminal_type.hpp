#pragma once
/// The answer to the peer's request for the terminal type.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillfen::client_modules::frontends::vpp {

inline constexpr std::size_t terminal_type_reply_size = 2048;

/// IAC SB TERMINAL-TYPE IS "vppctl", one zero byte, IAC SE, then zero bytes up to 2048: the
/// peer takes the whole buffer, so all of it is sent.
std::array<std::uint8_t, terminal_type_reply_size> terminal_type_reply();

}  // namespace quillfen::client_modules::frontends::vpp
