#include "bin/server/runner.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "bin/server/shell.hpp"
#include "bin/server/user_lookup.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/os_error_form.hpp"

namespace quillfen::server {
namespace log = support::log;
namespace {

struct Ids {
  Lookup<uid_t> uid;
  Lookup<gid_t> gid;
};

/// `fd` watched by the runtime of `executor`; the errno when the runtime refuses it (the
/// descriptor is then closed).
Expected<Descriptor, int> watched(const boost::asio::any_io_executor& executor,
                                  support::UniqueFd fd) {
  Descriptor descriptor(executor);
  boost::system::error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return Unexpected(ec.value());
  fd.release();
  return descriptor;
}

/// The refusal of a command that could not start, logged.
Refused refuse(int errnum, const std::string& command, std::int32_t thread_id) {
  if (errnum == EPERM || errnum == EACCES) {
    log::error("Permission denied", {{"thread_id", thread_id}, {"command", command}});
    return Refused{"Permission denied\n"};
  }
  log::error("Failed to spawn command: " + support::structured_error(errnum),
             {{"thread_id", thread_id}, {"command", command}});
  return Refused{"Failed to spawn command: " + support::os_error_text(errnum) + "\n"};
}

/// The identity that the look-ups of `names` give, or the refusal of the command, logged.
std::variant<Identity, Refused> identity_of(const Ids& ids, const UserText& names,
                                            const std::string& command, std::int32_t thread_id) {
  // A look-up that fails counts as missing, like one that finds nothing: the command is refused
  // either way, and the refusal never says more about the databases than that.
  const auto* uid = std::get_if<uid_t>(&ids.uid);
  const auto* gid = std::get_if<gid_t>(&ids.gid);
  if (!uid || !gid) {
    log::error("Failed to set user and group", {{"thread_id", thread_id}, {"command", command}});
    return Refused{"Failed to set user and group\nether user or group does not exist\n"};
  }
  log::info("Setting user and group", {{"thread_id", thread_id},
                                       {"uid", *uid},
                                       {"gid", *gid},
                                       {"username", names.username},
                                       {"groupname", names.groupname}});
  return Identity{*uid, *gid};
}

}  // namespace

boost::asio::awaitable<SpawnOutcome> spawn_command(support::BlockingPool& blocking,
                                                   const std::string& command,
                                                   const std::optional<std::string>& user,
                                                   std::int32_t thread_id) {
  std::optional<Identity> identity;
  if (user) {
    const UserText names = split_user_text(*user);
    // Both look-ups are made, in this order, so the TRACE events show both even when the first
    // fails.
    const Ids ids = co_await support::run_blocking(blocking, [&names] {
      return Ids{lookup_uid(names.username), lookup_gid(names.groupname)};
    });
    auto decided = identity_of(ids, names, command, thread_id);
    if (auto* refused = std::get_if<Refused>(&decided)) co_return std::move(*refused);
    identity = std::get<Identity>(decided);
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  // The parent's ends are watched by the runtime before any child exists, so that a refusal
  // there is a refusal of the command, not of a command already running.
  auto pipes = make_shell_pipes();
  if (!pipes) co_return refuse(pipes.error(), command, thread_id);
  auto stdin_write = watched(executor, std::move(pipes->parent.stdin_write));
  if (!stdin_write) co_return refuse(stdin_write.error(), command, thread_id);
  auto stdout_read = watched(executor, std::move(pipes->parent.stdout_read));
  if (!stdout_read) co_return refuse(stdout_read.error(), command, thread_id);
  auto stderr_read = watched(executor, std::move(pipes->parent.stderr_read));
  if (!stderr_read) co_return refuse(stderr_read.error(), command, thread_id);

  auto launched = launch_shell(command, identity, std::move(pipes->child));
  if (!launched) co_return refuse(launched.error(), command, thread_id);
  co_return Started{Child(executor, launched->pid, std::move(launched->exit_watch)),
                    std::move(*stdin_write), std::move(*stdout_read), std::move(*stderr_read)};
}

}  // namespace quillfen::server
