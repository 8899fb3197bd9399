/*
 * Finds the user's SSH files and reads them: the home directory comes from HOME or the user
 * database, the key and known-hosts paths are built from it by plain text joins, and
 * read_small_file reads a path whole under a size cap. Each call blocks.
 */
#include "client_modules/backends/ssh/ssh_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace quillfen::client_modules::backends::ssh {

using support::fail;
using support::Report;
using support::Result;

namespace {

Result<std::string> home_from_user_database() {
  const uid_t uid = ::getuid();
  // The buffer starts at 16384 bytes and doubles on ERANGE, 16384 to 32768 and on up to 1048576;
  // an ERANGE at that size no longer grows it and is reported as the error.
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return Unexpected(Report::from_errno(rc).context("Failed to get home directory"));
    // A zero return with no entry found means the user id has no record.
    if (found == nullptr) return fail("No home directory");
    return std::string(entry.pw_dir);
  }
}

}  // namespace

Result<std::string> home_directory() {
  // Any set HOME wins, even an empty one, since only a null pointer falls through to the user
  // database.
  if (const char* home = std::getenv("HOME")) return std::string(home);
  return home_from_user_database();
}

std::vector<std::string> key_path_list(std::string_view home) {
  // The home text is viewed as bytes so that invalid UTF-8 can be replaced; known_hosts_path keeps
  // the raw bytes instead.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(home.data()), home.size());
  const std::string text = support::utf8_lossy(bytes);
  return {text + "/.ssh/id_ed25519", text + "/.ssh/id_rsa"};
}

std::string known_hosts_path(std::string_view home) {
  return std::string(home) + "/.ssh/known_hosts";
}

Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return Unexpected(Report::from_errno());
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A FIFO without a writer, or a device that has nothing now, holds nothing for us.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return content;
    if (n < 0) return Unexpected(Report::from_errno());
    if (n == 0) return content;
    // Checked before appending, so content never exceeds limit and a file of exactly limit bytes
    // passes.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return fail("file is larger than " + std::to_string(limit) + " bytes");
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace quillfen::client_modules::backends::ssh
