#include "client_modules/frontends/vpp/exchange.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client_modules/frontends/vpp/telnet_scan.hpp"
#include "client_modules/frontends/vpp/terminal_type.hpp"
#include "client_modules/frontends/vpp/utf8_carry.hpp"
#include "support/fd_io.hpp"
#include "support/log.hpp"

namespace quillfen::client_modules::frontends::vpp {

namespace asio = boost::asio;
namespace log = support::log;
using mod::ByteStream;
using support::Report;
using support::Result;

namespace {

constexpr int stdout_fd = 1;
constexpr std::string_view quit_line = "quit\n";

// A complete write, then a flush; either failure is the system error without context.
asio::awaitable<Result<void>> write_and_flush(ByteStream& stream,
                                              std::span<const std::uint8_t> bytes) {
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return Unexpected(Report::from_error_code(write_error));
  auto [flush_error] = co_await stream.async_flush(asio::as_tuple(asio::use_awaitable));
  if (flush_error) co_return Unexpected(Report::from_error_code(flush_error));
  co_return Result<void>();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Log lines share standard output: the text goes out as one piece under their lock.
Result<void> show(std::span<const std::uint8_t> text) {
  if (text.empty()) return {};
  const auto lock = log::lock_output();
  const auto written = support::write_all(stdout_fd, text);
  if (!written)
    return Unexpected(Report::from_errno(written.error()).context("Failed to write to stdout"));
  return {};
}

// The count stops at its largest value rather than wrap, so that "quit\n" keeps following.
std::int32_t next_count(std::int32_t count) {
  return count == std::numeric_limits<std::int32_t>::max() ? count : count + 1;
}

// The "quit\n" lines, which must never cost the answer. The peer closes once it has taken the
// first, so a later one may meet a closed connection: that ends the writing, and reading goes
// on to the end of the stream. And a peer that writes its whole answer before it reads again
// leaves every earlier line unread, so a line the stream cannot take at once is left out
// rather than waited for; the lines before it still ask the peer to quit.
class QuitLines {
 public:
  void write(ByteStream& stream) {
    if (ended_) return;
    // What a stream took of an earlier line goes out whole first, so that the peer reads
    // only whole lines.
    if (unsent_.empty()) unsent_ = quit_line;
    boost::system::error_code ec;
    const std::size_t taken = stream.write_some(asio::buffer(unsent_), ec);
    if (ec == asio::error::would_block) return;
    if (ec) {
      ended_ = true;
      return;
    }
    unsent_.remove_prefix(taken);
  }

 private:
  std::string_view unsent_;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<Result<void>> vpp_exchange(ByteStream stream, std::string command) {
  std::array<std::uint8_t, read_buffer_size> buffer{};
  std::int32_t read_count = 0;
  std::int32_t command_read_count = 0;
  bool command_written = false;
  Utf8Carry carry(read_buffer_size);
  QuitLines quit_lines;

  for (;;) {
    auto [read_error, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // The peer closing is how every exchange ends; a failed read is taken the same way.
    if (read_error || n == 0) co_return carry.finish();
    read_count = next_count(read_count);
    const std::span<std::uint8_t> read(buffer.data(), n);

    const TelnetScan scan = scan_telnet_commands(read);
    log::trace(
        "Handled data",
        {{"len", scan.position}, {"action", scan.action}, {"read_buffer", log::Bytes{read}}});

    switch (scan.action) {
      case VppAction::send_terminal_type: {
        log::debug("Sending terminal type");
        const auto reply = terminal_type_reply();
        log::trace("Writing terminal type", {{"data", log::Bytes{reply}}});
        QUILLFEN_CO_TRY_VOID(co_await write_and_flush(stream, reply));
        continue;
      }
      case VppAction::no_op:
        break;
    }

    QUILLFEN_CO_TRY(const auto text, carry.take(read.first(scan.text_length)));
    QUILLFEN_CO_TRY_VOID(show(text));
    if (!command_written) {
      log::debug("Writing command", {{"command", command}});
      const std::string line = command + '\n';
      QUILLFEN_CO_TRY_VOID(co_await write_and_flush(stream, as_bytes(line)));
      command_written = true;
      command_read_count = read_count;
    }
    if (command_read_count > 0 && read_count > command_read_count) {
      log::debug("Writing quit");
      quit_lines.write(stream);
    }
  }
}

}  // namespace quillfen::client_modules::frontends::vpp
