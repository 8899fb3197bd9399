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

std::size_t initial_buffer(int name) {
  const long hint = ::sysconf(name);
  return hint > 0 ? static_cast<std::size_t>(hint) : 1024;
}

/// Runs a reentrant look-up, doubling the buffer while the system says it is too small.
template <class Entry, class Lookup>
bool lookup_entry(std::size_t size, Entry& entry, Lookup&& lookup) {
  std::vector<char> buffer(size);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < max_buffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

UserText split_user_text(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return {std::string(text), std::string(text)};
  const auto last = text.rfind(':');
  return {std::string(text.substr(0, first)), std::string(text.substr(last + 1))};
}

std::optional<uid_t> lookup_uid(const std::string& name) {
  if (log::enabled(log::Level::Trace)) {
    log::trace("Running getpwnam_r for user " + support::debug_quoted(name));
  }
  if (name.find('\0') != std::string::npos) return std::nullopt;
  passwd entry{};
  const bool found = lookup_entry(initial_buffer(_SC_GETPW_R_SIZE_MAX), entry,
                                  [&](passwd* e, char* buf, std::size_t len, passwd** out) {
                                    return ::getpwnam_r(name.c_str(), e, buf, len, out);
                                  });
  if (!found) return std::nullopt;
  if (log::enabled(log::Level::Trace)) {
    log::trace("Loading user with uid " + std::to_string(entry.pw_uid));
  }
  return entry.pw_uid;
}

std::optional<gid_t> lookup_gid(const std::string& name) {
  if (log::enabled(log::Level::Trace)) {
    log::trace("Running getgrnam_r for group " + support::debug_quoted(name));
  }
  if (name.find('\0') != std::string::npos) return std::nullopt;
  group entry{};
  const bool found = lookup_entry(initial_buffer(_SC_GETGR_R_SIZE_MAX), entry,
                                  [&](group* e, char* buf, std::size_t len, group** out) {
                                    return ::getgrnam_r(name.c_str(), e, buf, len, out);
                                  });
  if (!found) return std::nullopt;
  if (log::enabled(log::Level::Trace)) {
    log::trace("Loading group with gid " + std::to_string(entry.gr_gid));
  }
  return entry.gr_gid;
}

}  // namespace quillfen::server
