/*
 * Both SSH backends share one path: the URL becomes a channel target, through_jump_host opens a
 * jump session from the args on the runtime of the current executor, opens the channel and gives
 * the stream and args to the frontend, and hand_over then ends the session. Each step that fails
 * returns its error at once through the try macros, so no later step runs.
 */
#include "client_modules/backends/ssh/ssh.hpp"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "client_modules/backends/ssh/jump_session.hpp"
#include "client_modules/mod/runtime.hpp"
#include "client_modules/mod/tcp_connect.hpp"
#include "support/tcp_address.hpp"

namespace quillfen::client_modules::backends::ssh {

namespace asio = boost::asio;
using support::Result;

namespace {

asio::awaitable<Result<void>> hand_over(JumpSession session, mod::ByteStream stream,
                                        mod::ArgsValue args, mod::Frontend frontend) {
  auto done = co_await frontend(std::move(stream), std::move(args));
  // A failed frontend's result goes back unchanged and the session is dropped without a
  // disconnect; a failed disconnect turns an otherwise successful run into its error.
  if (!done) co_return done;
  QUILLFEN_CO_TRY_VOID(co_await session.disconnect());
  co_return Result<void>();
}

// Logs in to the jump host, opens the channel to `target` and hands it to the frontend.
template <class Target>
asio::awaitable<Result<void>> through_jump_host(Target target, mod::ArgsValue args,
                                                mod::Frontend frontend) {
  // args goes in here as an lvalue and is moved only later, into hand_over, so the frontend still
  // receives it.
  QUILLFEN_CO_TRY(
      JumpSession session,
      co_await open_jump_session(mod::ClientRuntime::of(co_await asio::this_coro::executor), args));
  QUILLFEN_CO_TRY(mod::ByteStream stream, co_await session.open_channel(std::move(target)));
  co_return co_await hand_over(std::move(session), std::move(stream), std::move(args),
                               std::move(frontend));
}

}  // namespace

asio::awaitable<Result<void>> connect_ssh_unix(support::Url url, mod::ArgsValue args,
                                               mod::Frontend frontend) {
  // A named target: g++ 12 destroys a temporary in a co_await's operand twice.
  StreamLocalTarget target{url.path()};
  co_return co_await through_jump_host(std::move(target), std::move(args), std::move(frontend));
}

asio::awaitable<Result<void>> connect_ssh_tcp(support::Url url, mod::ArgsValue args,
                                              mod::Frontend frontend) {
  // A URL without a host or port fails here, before any connection to the jump host.
  QUILLFEN_CO_TRY(const mod::HostAndPort address, mod::host_and_port(url));
  // The jump host resolves the host text itself.
  DirectTcpipTarget target{std::string(support::bare_host(address.host)), address.port};
  co_return co_await through_jump_host(std::move(target), std::move(args), std::move(frontend));
}

}  // namespace quillfen::client_modules::backends::ssh
