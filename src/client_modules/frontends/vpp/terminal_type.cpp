/*
 * Builds the terminal-type reply: the 13 bytes of the subnegotiation go to the front, and the
 * value-initialized array leaves every later byte zero.
 */
#include "client_modules/frontends/vpp/terminal_type.hpp"

#include <algorithm>

namespace quillfen::client_modules::frontends::vpp {

std::array<std::uint8_t, terminal_type_reply_size> terminal_type_reply() {
  constexpr std::uint8_t head[] = {0xff, 0xfa, 24, 0, 'v', 'p', 'p', 'c', 't', 'l', 0, 0xff, 0xf0};
  std::array<std::uint8_t, terminal_type_reply_size> reply{};
  std::copy(std::begin(head), std::end(head), reply.begin());
  return reply;
}

}  // namespace quillfen::client_modules::frontends::vpp
