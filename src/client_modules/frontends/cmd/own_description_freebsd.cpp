#include <limits.h>
#include <unistd.h>

#include <string>

#include "client_modules/frontends/cmd/own_description.hpp"

namespace quillfen::client_modules::frontends::cmd {

// /dev/fd duplicates a descriptor unless fdescfs is mounted to say otherwise, so only a
// terminal, which has a name of its own, can be opened afresh here.
std::optional<std::string> reopen_path(int fd) {
  if (::isatty(fd) == 0) return std::nullopt;
  char name[PATH_MAX];
  if (::ttyname_r(fd, name, sizeof name) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace quillfen::client_modules::frontends::cmd
