#pragma once
/// The one call into the kernel. Kept apart from bng.hpp because FreeBSD's <sys/ioctl.h>
/// defines the request names of bng.hpp as macros.

namespace quillfen::corvane {

/// ioctl(fd, request, arg): 0 or -1 with errno set.
int send_request(int fd, unsigned long request, void* arg);

}  // namespace quillfen::corvane
