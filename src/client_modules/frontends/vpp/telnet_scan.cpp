#include "client_modules/frontends/vpp/telnet_scan.hpp"

namespace quillfen::client_modules::frontends::vpp {
namespace {

constexpr std::uint8_t iac = 0xff;
constexpr std::uint8_t sb = 0xfa;
constexpr std::uint8_t terminal_type_option = 24;

}  // namespace

void append_debug(std::string& out, VppAction action) {
  switch (action) {
    case VppAction::send_terminal_type:
      out += "SendTerminalType";
      return;
    case VppAction::no_op:
      out += "NoOp";
      return;
  }
}

TelnetScan scan_telnet_commands(std::span<std::uint8_t> read) {
  const std::size_t n = read.size();
  std::size_t i = 0;
  std::size_t t = 0;
  while (i < n) {
    if (read[i] != iac) {
      read[t++] = read[i++];
      continue;
    }
    // A lone IAC at the end has no command byte to look at: a cut-off command.
    if (i + 1 >= n || read[i + 1] != sb) {
      i += 3;
      continue;
    }
    // IAC SB as the last two bytes leaves the option unknown, so it is not a request.
    const bool terminal_type = i + 2 < n && read[i + 2] == terminal_type_option;
    std::size_t j = i + 3;
    while (j < n && read[j] != iac) ++j;
    if (j > n) j = n;
    if (terminal_type) return {j + 2, VppAction::send_terminal_type, t};
    i = j + 2;
  }
  return {i, VppAction::no_op, t};
}

}  // namespace quillfen::client_modules::frontends::vpp
