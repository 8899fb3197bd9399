/*
 * Runs ioctl; on failure it warns with the request's name, prints any note, and exits with
 * exit_call_failed.
 */
#include "xioctl.hpp"

#include <err.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>

namespace quillfen::vestrel {

void xioctl(int dev, unsigned long request, void* arg, const char* name, const char* note) {
  if (ioctl(dev, request, arg) != -1) return;
  warn("%s", name);
  if (note != nullptr) std::printf("%s\n", note);
  std::exit(exit_call_failed);
}

}  // namespace quillfen::vestrel
