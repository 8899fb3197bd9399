#pragma once
/// The dialogue with a VPP command-line socket: answer the terminal-type requests, write the
/// command line once, copy the peer's text to standard output and ask it to quit.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/byte_stream.hpp"
#include "support/report.hpp"

namespace quillfen::client_modules::frontends::vpp {

/// The most one read takes from the stream.
inline constexpr std::size_t read_buffer_size = 100;

/// Runs the exchange until the peer closes the stream (or a read fails), which is success;
/// text that ends inside a character then is the decoding error. Every read is scanned,
/// answered and shown before the next one: the command line goes out after the first read
/// without a terminal-type request, "quit\n" after every later one whenever the stream takes
/// it at once. A failed write or flush of the terminal-type reply or the command line is its
/// system error; a "quit\n" the stream refuses only ends the writing of them. A failed write
/// of text is "Failed to write to stdout".
/// The stream is released when the exchange ends, on every path.
boost::asio::awaitable<support::Result<void>> vpp_exchange(mod::ByteStream stream,
                                                           std::string command);

}  // namespace quillfen::client_modules::frontends::vpp
