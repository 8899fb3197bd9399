#pragma once
/// The Telnet side of a VPP command-line socket, without any I/O: one read at a time is
/// stripped of its command sequences, and the scan tells whether the peer asked for the
/// terminal type. Sequences are never joined across reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillfen::client_modules::frontends::vpp {

/// What one read asks of the exchange.
enum class VppAction : std::uint8_t {
  send_terminal_type,  // the read holds a subnegotiation of TERMINAL-TYPE
  no_op,               // nothing to answer; the read's text is to be shown
};

/// The debug form: the variant's name.
void append_debug(std::string& out, VppAction action);

struct TelnetScan {
  /// Where the scan stopped: an index into the read, at most 2 past its end.
  std::size_t position;
  VppAction action;
  /// How many bytes at the front of the read are now text.
  std::size_t text_length;
};

/// Scans one read in place, moving its text bytes to the front in their order. A command is
/// taken as three bytes (IAC, command, option) whatever it is; a subnegotiation ends at the
/// next IAC, whose following byte is taken as SE unseen, or at the end of the read. Any
/// subnegotiation of option 24 is a request for the terminal type, also one the end of the
/// read cuts off. A lone IAC as the last byte, or IAC SB as the last two, ends the scan with
/// `VppAction::no_op` like any other cut-off command. Never reads a byte outside `read`.
TelnetScan scan_telnet_commands(std::span<std::uint8_t> read);

}  // namespace quillfen::client_modules::frontends::vpp
