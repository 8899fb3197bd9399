/*
 * Passes each kernel request straight to ioctl and returns its result.
 */
#include "request.hpp"

#include <sys/ioctl.h>

namespace quillfen::corvane {

int send_request(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

}  // namespace quillfen::corvane
