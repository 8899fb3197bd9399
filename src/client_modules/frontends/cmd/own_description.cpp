#include "client_modules/frontends/cmd/own_description.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quillfen::client_modules::frontends::cmd {

namespace {

bool same_object(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

support::UniqueFd open_own_description(int fd) {
  const auto path = reopen_path(fd);
  if (!path) return {};
  support::UniqueFd own(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // The path may name something else by now, or never have named it: a renamed FIFO or
  // terminal, a /proc that is not the one we think.
  if (!own || !same_object(fd, own.get())) return {};
  return own;
}

}  // namespace quillfen::client_modules::frontends::cmd
