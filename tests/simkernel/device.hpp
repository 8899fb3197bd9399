#pragma once
/// The simulated gateway kernel: a preload library that stands in for the devices and drivers
/// of the gateway that this machine lacks. Each simulated device registers itself here; the
/// dispatcher (preload.cpp) offers every open() and ioctl() to each device in turn and passes
/// what none of them claims on to the C library.

#include <sys/types.h>

namespace simkernel {

/// Whether a device took a call. A call that was taken sets *result (and errno on failure).
enum class Claim { pass, taken };

struct Device {
  const char* name;
  /// open(path, flags, mode); may be null when the device is not opened by path.
  Claim (*open)(const char* path, int flags, mode_t mode, int* result);
  /// ioctl(fd, request, arg).
  Claim (*ioctl)(int fd, unsigned long request, void* arg, int* result);
};

/// Adds a device; call it from a static initializer in the device's own file.
void register_device(const Device* device);

/// The C library's own functions, for devices that need them.
int real_open(const char* path, int flags, mode_t mode);
int real_ioctl(int fd, unsigned long request, void* arg);

}  // namespace simkernel
