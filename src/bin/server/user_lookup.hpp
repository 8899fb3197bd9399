#pragma once
/// The user text of a command ("user", "user:group", "user:x:group") and the look-ups of its
/// names in the system's databases.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::server {

struct UserText {
  std::string username;   // before the first ':'
  std::string groupname;  // after the last ':'; the whole text when there is no ':'
};

UserText split_user_text(std::string_view text);

/// The user id of `name`, or none when the name is unknown, holds a NUL or the look-up fails.
std::optional<uid_t> lookup_uid(const std::string& name);

/// The group id of `name`, with the same rules.
std::optional<gid_t> lookup_gid(const std::string& name);

}  // namespace quillfen::server
