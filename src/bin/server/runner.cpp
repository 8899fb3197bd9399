#include "bin/server/runner.hpp"

#include <cerrno>

#include "bin/server/launcher.hpp"
#include "bin/server/os_error_form.hpp"
#include "bin/server/users.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"

namespace quillfen::server {
namespace log = support::log;

SpawnOutcome spawn_command(const boost::asio::any_io_executor& executor, const std::string& command,
                           const std::optional<std::string>& user, std::int32_t thread_id) {
  std::optional<Identity> identity;
  if (user) {
    const UserText names = split_user_text(*user);
    // Both look-ups are made, so the TRACE events show both even when the first fails.
    const auto uid = lookup_uid(names.username);
    const auto gid = lookup_gid(names.groupname);
    if (!uid || !gid) {
      log::error("Failed to set user and group", {{"thread_id", thread_id}, {"command", command}});
      return Refused{"Failed to set user and group\nether user or group does not exist\n"};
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
      return Refused{"Permission denied\n"};
    }
    log::error("Failed to spawn command: " + structured_error(errnum),
               {{"thread_id", thread_id}, {"command", command}});
    return Refused{"Failed to spawn command: " + support::os_error_text(errnum) + "\n"};
  }
  return Started{Child(executor, launched->pid, std::move(launched->exit_watch)),
                 std::move(launched->stdin_write), std::move(launched->stdout_read),
                 std::move(launched->stderr_read)};
}

}  // namespace quillfen::server
