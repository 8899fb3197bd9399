/*
 * Checks a Unix socket path against the length shared by all supported platforms.
 */
#include "support/unix_path.hpp"

#include <sys/un.h>

namespace quillfen::support {

// Fails the build on a platform whose sun_path is shorter than the shared limit.
static_assert(sizeof(sockaddr_un::sun_path) >= max_unix_path);

Result<void> check_unix_path_length(std::string_view path, Location where) {
  // The bound is ">=" because sun_path must also hold the terminating NUL.
  if (path.size() >= max_unix_path) return fail("path must be shorter than SUN_LEN", where);
  return {};
}

}  // namespace quillfen::support
