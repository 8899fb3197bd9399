#include <string>

#include "client_modules/frontends/cmd/own_description.hpp"

namespace quillfen::client_modules::frontends::cmd {

// Opening a descriptor's entry in /proc opens its pipe, FIFO or terminal afresh, where a dup()
// would share the description; a socket's entry cannot be opened at all.
std::optional<std::string> reopen_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace quillfen::client_modules::frontends::cmd
