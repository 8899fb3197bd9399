#pragma once
/// The user text of a command ("user", "user:group", "user:x:group") and the look-ups of its
/// names in the system's databases.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <variant>

namespace quillfen::server {

struct UserText {
  std::string username;   // before the first ':'
  std::string groupname;  // after the last ':'; the whole text when there is no ':'
};

UserText split_user_text(std::string_view text);

/// The database holds no entry of that name.
struct NotFound {};

/// The system could not answer: the errno of the look-up and the look-up it was, as
/// `getpwnam_r for user "name"`.
struct LookupFailed {
  int errnum;
  std::string context;
};

/// What a look-up found: the id, no entry, or a failure that says nothing about the entry.
template <class Id>
using Lookup = std::variant<Id, NotFound, LookupFailed>;

/// The user id of `name`; NotFound also for a name that holds a NUL, which no entry can have.
Lookup<uid_t> lookup_uid(const std::string& name);

/// The group id of `name`, with the same rules.
Lookup<gid_t> lookup_gid(const std::string& name);

}  // namespace quillfen::server
