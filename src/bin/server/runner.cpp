#include "bin/server/runner.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "bin/server/launcher.hpp"
#include "bin/server/os_error_form.hpp"
#include "bin/server/users.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"

namespace quillfen::server {
namespace log = support::log;
namespace {

struct Ids {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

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
    const auto [uid, gid] = co_await support::run_blocking(blocking, [&names] {
      return Ids{lookup_uid(names.username), lookup_gid(names.groupname)};
    });
    if (!uid || !gid) {
      log::error("Failed to set user and group", {{"thread_id", thread_id}, {"command", command}});
      co_return Refused{"Failed to set user and group\nether user or group does not exist\n"};
    }
    log::info("Setting user and group", {{"thread_id", thread_id},
                                         {"uid", *uid},
                                         {"gid", *gid},
                                         {"username", names.username},
                                         {"groupname", names.groupname}});
    identity = Identity{*uid, *gid};
  }

  auto launched = launch_shell(command, identity);
  if (!launched) {
    const int errnum = launched.error();
    if (errnum == EPERM || errnum == EACCES) {
      log::error("Permission denied", {{"thread_id", thread_id}, {"command", command}});
      co_return Refused{"Permission denied\n"};
    }
    log::error("Failed to spawn command: " + structured_error(errnum),
               {{"thread_id", thread_id}, {"command", command}});
    co_return Refused{"Failed to spawn command: " + support::os_error_text(errnum) + "\n"};
  }
  // A co_await inside the braces would have g++ 12 handle the temporaries around it wrongly.
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return Started{Child(executor, launched->pid, std::move(launched->exit_watch)),
                    std::move(launched->stdin_write), std::move(launched->stdout_read),
                    std::move(launched->stderr_read)};
}

}  // namespace quillfen::server
