/*
 * Runs one client invocation. The URL's scheme selects a kind resolver, the kind together with the
 * jump-host option names the backend, and the backend is called with the URL, the arguments as
 * JSON and the frontend.
 */
#include "client_modules/mod/dispatch.hpp"

#include "client_modules/mod/registry.hpp"
#include "support/log.hpp"

namespace quillfen::client_modules::mod {

namespace asio = boost::asio;
namespace log = support::log;
using support::fail;
using support::Result;

asio::awaitable<Result<void>> dispatch(ClientArgs args, ModuleRegistry registry) {
  auto url = support::Url::parse(args.socket);
  if (!url) {
    co_return Unexpected(support::to_report(url.error()).context("Failed to parse socket url"));
  }
  log::debug("Parsed url", {{"parsed_url", *url}});

  const SocketKindResolver* resolver = registry.resolver(url->scheme());
  if (resolver == nullptr) co_return fail("No backend found for scheme");
  QUILLFEN_CO_TRY(const std::string kind, (*resolver)(*url));

  // For example, a tcp kind with ssh_jump set gives "ssh-tcp", and a unix kind without it gives
  // "raw-unix".
  const std::string backend_name = (args.ssh_jump ? "ssh-" : "raw-") + kind;
  log::debug("Backend", {{"backend", backend_name}});

  // Both modules are taken before the arguments are serialized, so a missing module is reported
  // first.
  auto frontend = registry.take_frontend(url->scheme());
  if (!frontend) co_return fail("No frontend found");
  auto backend = registry.take_backend(backend_name);
  if (!backend) co_return fail("No backend found");

  auto value = args_to_json(args).context("Failed to serialize args");
  if (!value) co_return Unexpected(std::move(value).error());

  co_return co_await (*backend)(std::move(*url), *value, std::move(*frontend));
}

}  // namespace quillfen::client_modules::mod
