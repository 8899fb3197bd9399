/*
 * Picks the socket kind for a vpp URL and runs the frontend. The arguments are decoded first, and
 * the stream goes to vpp_exchange only when that succeeds.
 */
#include "client_modules/frontends/vpp/vpp.hpp"

#include "client_modules/frontends/vpp/exchange.hpp"

namespace quillfen::client_modules::frontends::vpp {

using support::fail;
using support::Result;

Result<std::string> resolve_vpp_socket_kind(support::Url url) {
  if (!url.port()) return std::string("unix");
  if (!url.host()) return fail("Invalid URL");
  return std::string("tcp");
}

boost::asio::awaitable<Result<void>> vpp_frontend(mod::ByteStream stream, mod::ArgsValue args) {
  auto parsed = mod::read_vpp_args(args).context("Failed to parse args");
  // Returning here destroys the stream with the coroutine, which closes it without writing.
  if (!parsed) co_return Unexpected(std::move(parsed).error());
  co_return co_await vpp_exchange(std::move(stream), mod::join_command_line(parsed->command));
}

}  // namespace quillfen::client_modules::frontends::vpp
