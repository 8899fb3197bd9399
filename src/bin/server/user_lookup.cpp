#include "bin/server/user_lookup.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/debug_form.hpp"
#include "support/log.hpp"

namespace quillfen::server {
namespace log = support::log;
namespace {

/// Buffers above this are not tried: no sane database entry is that large.
constexpr std::size_t max_buffer = std::size_t{1} << 24;

/// One system database: its reentrant look-up by name and the words of its TRACE events.
template <class Entry, class Id>
struct Database {
  const char* call;     // "getpwnam_r"
  const char* kind;     // "user"
  const char* id_name;  // "uid"
  int size_hint;        // the sysconf name of its buffer size
  Id Entry::*id;
  int (*lookup)(const char*, Entry*, char*, std::size_t, Entry**);
};

constexpr Database<passwd, uid_t> users{.call = "getpwnam_r",
                                        .kind = "user",
                                        .id_name = "uid",
                                        .size_hint = _SC_GETPW_R_SIZE_MAX,
                                        .id = &passwd::pw_uid,
                                        .lookup = ::getpwnam_r};
constexpr Database<group, gid_t> groups{.call = "getgrnam_r",
                                        .kind = "group",
                                        .id_name = "gid",
                                        .size_hint = _SC_GETGR_R_SIZE_MAX,
                                        .id = &group::gr_gid,
                                        .lookup = ::getgrnam_r};

/// Runs the look-up, doubling the buffer while the system says it is too small. Only "no entry"
/// is NotFound: any other error, ERANGE past the largest buffer too, is a failure, since it
/// says nothing about whether the name exists.
template <class Entry, class Id>
Lookup<Id> find_entry(const Database<Entry, Id>& db, const std::string& name) {
  const std::string context =
      std::string(db.call) + " for " + db.kind + " " + support::debug_quoted(name);
  if (log::enabled(log::Level::trace)) log::trace("Running " + context);
  if (name.find('\0') != std::string::npos) return NotFound{};
  const long hint = ::sysconf(db.size_hint);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  Entry entry{};
  for (;;) {
    Entry* found = nullptr;
    const int rc = db.lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < max_buffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    // Some systems answer ENOENT where POSIX has 0 and no entry.
    if ((rc == 0 && found == nullptr) || rc == ENOENT) return NotFound{};
    if (rc != 0) return LookupFailed{rc, context};
    if (log::enabled(log::Level::trace)) {
      log::trace(std::string("Loading ") + db.kind + " with " + db.id_name + " " +
                 std::to_string(entry.*db.id));
    }
    return entry.*db.id;
  }
}

}  // namespace

UserText split_user_text(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return {std::string(text), std::string(text)};
  const auto last = text.rfind(':');
  return {std::string(text.substr(0, first)), std::string(text.substr(last + 1))};
}

Lookup<uid_t> lookup_uid(const std::string& name) { return find_entry(users, name); }

Lookup<gid_t> lookup_gid(const std::string& name) { return find_entry(groups, name); }

}  // namespace quillfen::server
