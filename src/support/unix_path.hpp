#pragma once
/// The length rule for Unix socket paths, shared by the server's listener and the client.

#include <cstddef>
#include <string_view>

#include "support/report.hpp"

namespace quillfen::support {

/// The smallest sun_path among the platforms we run on (FreeBSD's, the final NUL included), so
/// a path that binds or connects on one does so on all.
inline constexpr std::size_t max_unix_path = 104;

/// Refuses a path of `max_unix_path` bytes or more: "path must be shorter than SUN_LEN".
Result<void> check_unix_path_length(std::string_view path, Location where = Location::current());

}  // namespace quillfen::support
