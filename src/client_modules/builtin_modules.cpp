/*
 * Registers each built-in backend and frontend by its name in the registry: four backends and
 * three frontends.
 */
#include "client_modules/builtin_modules.hpp"

#include "client_modules/backends/ssh/ssh.hpp"
#include "client_modules/backends/tcp/tcp.hpp"
#include "client_modules/backends/unix/unix.hpp"
#include "client_modules/frontends/cmd/cmd.hpp"
#include "client_modules/frontends/vpp/vpp.hpp"

namespace quillfen::client_modules {

void register_builtin_modules(mod::ModuleRegistry& registry) {
  registry.register_backend("ssh-tcp", backends::ssh::connect_ssh_tcp);
  registry.register_backend("ssh-unix", backends::ssh::connect_ssh_unix);
  registry.register_backend("raw-unix", backends::unix::connect_raw_unix);
  registry.register_backend("raw-tcp", backends::tcp::connect_raw_tcp);
  // tcp and unix share cmd_frontend and differ only in the resolver, which names the socket kind
  // "tcp" or "unix" whatever the URL holds.
  registry.register_frontend("tcp", frontends::cmd::cmd_frontend,
                             frontends::cmd::resolve_tcp_socket_kind);
  registry.register_frontend("unix", frontends::cmd::cmd_frontend,
                             frontends::cmd::resolve_unix_socket_kind);
  registry.register_frontend("vpp", frontends::vpp::vpp_frontend,
                             frontends::vpp::resolve_vpp_socket_kind);
}

}  // namespace quillfen::client_modules
