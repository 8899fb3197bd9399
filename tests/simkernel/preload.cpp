/*
 * Puts open and ioctl in front of the C library. Each call is offered to the registered devices in
 * registration order, the first that claims it supplies the result, and whatever none claims goes
 * to the next definition found with dlsym(RTLD_NEXT).
 */
#include "device.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

#include <atomic>

namespace simkernel {
namespace {

constexpr int max_devices = 8;
const Device* devices[max_devices];
int device_count = 0;

template <class Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void register_device(const Device* device) {
  // Registrations beyond eight are dropped without notice.
  if (device_count < max_devices) devices[device_count++] = device;
}

int real_open(const char* path, int flags, mode_t mode) {
  using OpenFn = int (*)(const char*, int, ...);
  // Looked up once, on first use, and kept in a function-local static.
  static const OpenFn fn = next_symbol<OpenFn>("open");
  return fn(path, flags, mode);
}

int real_ioctl(int fd, unsigned long request, void* arg) {
  using IoctlFn = int (*)(int, unsigned long, ...);
  static const IoctlFn fn = next_symbol<IoctlFn>("ioctl");
  return fn(fd, request, arg);
}

}  // namespace simkernel

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // open passes a mode only with O_CREAT or O_TMPFILE; O_TMPFILE shares bits with O_DIRECTORY,
  // hence the compare against the full mask.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  for (int i = 0; i < simkernel::device_count; ++i) {
    const simkernel::Device* device = simkernel::devices[i];
    int result = -1;
    if (device->open && device->open(path, flags, mode, &result) == simkernel::Claim::taken)
      return result;
  }
  return simkernel::real_open(path, flags, mode);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  for (int i = 0; i < simkernel::device_count; ++i) {
    const simkernel::Device* device = simkernel::devices[i];
    int result = -1;
    if (device->ioctl && device->ioctl(fd, request, arg, &result) == simkernel::Claim::taken)
      return result;
  }
  return simkernel::real_ioctl(fd, request, arg);
}
