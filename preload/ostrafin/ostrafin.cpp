// Stands in for the unified-memory device so that programs which open and set it up run on a
// machine without it: its path opens "/dev/null", its two set-up requests are answered here,
// and every other call goes to the next definition (normally the C library's) unchanged.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#define OSTRAFIN_EXPORT __attribute__((visibility("default")))

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);

extern "C" {
/// The next definition of `open`; null until this library's `open` is first called.
OSTRAFIN_EXPORT OpenFn libc_open = nullptr;
/// The next definition of `ioctl`; null until this library's `ioctl` is first called.
OSTRAFIN_EXPORT IoctlFn libc_ioctl = nullptr;
}

namespace {

constexpr char device_path[] = "/dev/nvidia-uvm";
constexpr char stand_in_path[] = "/dev/null";

constexpr unsigned long UVM_SETUP_1 = 0x30000001;
constexpr unsigned long UVM_SETUP_2 = 0x30000002;
constexpr size_t setup_answer_offset = 8;
constexpr uint32_t setup_answer = 0x56;

// The C library reads a mode whenever this bit is set, with or without the O_DIRECTORY half
// of O_TMPFILE; the kernel rejects the flags itself when that half is missing.
constexpr int tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & tmpfile_bit) != 0; }

// Threads whose first calls overlap may each look the function up; they all store the same
// address, so the last store wins harmlessly. The builtins rather than std::atomic_ref,
// because namespace std has default visibility and an unoptimised build would export its
// templates from the library.
template <class Fn>
Fn next_definition(Fn* slot, const char* name) {
  Fn fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn != nullptr) __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

bool is_device_path(const char* path) {
  // open() is declared nonnull, so without this the compiler may drop the null check, and a
  // null path is the C library's to reject with EFAULT.
  __asm__("" : "+r"(path));
  return path != nullptr && strcmp(path, device_path) == 0;
}

}  // namespace

extern "C" OSTRAFIN_EXPORT int open(const char* path, int flags, ...) {
  OpenFn next = next_definition(&libc_open, "open");
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(is_device_path(path) ? stand_in_path : path, flags, mode);
}

extern "C" OSTRAFIN_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  IoctlFn next = next_definition(&libc_ioctl, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == UVM_SETUP_1) {
    // The device would refuse an unreadable record with EFAULT; a null one is the only kind
    // we can tell apart, and writing through it would end the caller.
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    memcpy(static_cast<char*>(arg) + setup_answer_offset, &setup_answer, sizeof setup_answer);
    return 0;
  }
  if (request == UVM_SETUP_2) return 0;
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}
