// The client: run one command through a server, or one VPP command, over the socket of a URL.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <variant>

#include "bin/client/parse_args.hpp"
#include "client_modules/builtin_modules.hpp"
#include "client_modules/mod/dispatch.hpp"
#include "client_modules/mod/runtime.hpp"
#include "support/fault.hpp"
#include "support/log.hpp"
#include "support/runtime_parts.hpp"

namespace {

using namespace quillfen;
using support::Result;

// A closed standard descriptor would be handed to the next socket we open, and standard
// input would then read the connection; /dev/null in its place reads as the end of input
// and takes any output.
void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// A parse that ends the run leaves its status in `parse_exit` and returns success.
boost::asio::awaitable<Result<void>> main_task(int argc, char** argv,
                                               std::optional<int>& parse_exit) {
  auto parsed = client::parse_client_args(argc, argv);
  if (const auto* exit = std::get_if<support::ArgsExit>(&parsed)) {
    parse_exit = exit->status;
    co_return Result<void>();
  }
  auto& args = std::get<client_modules::mod::ClientArgs>(parsed);
  support::log::init(args.log_level);
  auto handlers = support::install_report_handlers();
  if (!handlers) co_return handlers;
  client_modules::mod::ModuleRegistry registry;
  client_modules::register_builtin_modules(registry);
  co_return co_await client_modules::mod::dispatch(std::move(args), std::move(registry));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  fill_closed_standard_descriptors();

  auto runtime = client_modules::mod::ClientRuntime::build();
  if (!runtime) support::refuse_runtime(runtime.error());
  std::optional<int> parse_exit;
  Result<void> result = (*runtime)->block_on(main_task(argc, argv, parse_exit));
  runtime->reset();
  if (parse_exit) return *parse_exit;
  if (!result) {
    support::print_report(result.error());
    return 1;
  }
  return 0;
}
