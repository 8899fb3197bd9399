#pragma once
/// The user's SSH files: the home directory they live in, the key files in the order they are
/// tried, and the known-hosts file. All calls here block (environment, user database, files);
/// the caller runs them on the blocking pool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/report.hpp"

namespace quillfen::client_modules::backends::ssh {

/// HOME when it is set, even to an empty text; otherwise the user database's home directory
/// of the real user id. Errors: "Failed to get home directory" over the system error, "No
/// home directory" when the user id has no entry.
support::Result<std::string> home_directory();

/// The key paths in the order they are built: "<home>/.ssh/id_ed25519", then
/// "<home>/.ssh/id_rsa", where <home> is the home directory with every sequence that is not
/// valid UTF-8 replaced by U+FFFD and no separator added or removed. Keys are taken from the
/// end, so id_rsa is tried first.
std::vector<std::string> key_path_list(std::string_view home);

/// "<home>/.ssh/known_hosts".
std::string known_hosts_path(std::string_view home);

/// Key files are read whole; no key file comes near this size.
inline constexpr std::size_t max_key_file_size = 1 << 20;
/// A known-hosts file of many thousand hosts still fits.
inline constexpr std::size_t max_known_hosts_size = 16 << 20;

/// The whole content of the file at `path`, at most `limit` bytes ("file is larger than N
/// bytes" beyond). It is opened without waiting, so a FIFO reads as empty instead of hanging.
support::Result<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace quillfen::client_modules::backends::ssh
