#pragma once
/// A descriptor of our own for what a shared descriptor reads.
///
/// The file status flags, O_NONBLOCK among them, belong to an open file description, which a
/// dup() shares with the original. Standard input comes from whoever started us, and on a
/// terminal descriptors 0, 1 and 2 are usually one description: making it non-blocking would
/// change our caller's terminal or pipe under them, and after we end. A fresh open of the same
/// pipe or terminal is a description of our own, which may be non-blocking.

#include <optional>
#include <string>

#include "support/unique_fd.hpp"

namespace quillfen::client_modules::frontends::cmd {

/// A new, non-blocking, close-on-exec description open for reading the pipe or terminal that
/// `fd` reads; none where the system cannot give one (a socket, a pipe we may not open, or a
/// system without a way to reopen it), or it would not be the same object.
support::UniqueFd open_own_description(int fd);

/// The platform's path that opens what `fd` reads as a new description; none where it has no
/// such path for it.
std::optional<std::string> reopen_path(int fd);

}  // namespace quillfen::client_modules::frontends::cmd
