// Runs with libostrafin preloaded. Without arguments it runs every case in a fresh process of
// its own, because the library's exported pointers must start null in each; with a case name it
// runs only that case. Results of the library are checked against the C library's own open and
// ioctl, called directly.

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#error "open would become open64, which the preloaded library does not replace"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to each spawned child, so every case process keeps LD_PRELOAD and the rest of
// the environment.
extern char** environ;

namespace {

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);

// The library answers this request by writing a 32-bit word at offset 8 of the record.
// first_request_fills_word checks which value it writes.
constexpr unsigned long UVM_SETUP_1 = 0x30000001;
// The library answers this request with success and leaves the record untouched.
constexpr unsigned long UVM_SETUP_2 = 0x30000002;
// Records are filled with this byte, so any byte that a call writes shows up as a change.
constexpr unsigned char poison = 0xa5;
constexpr size_t record_size = 24;

// Counted across every expect in this process; run_case turns any nonzero count into exit status
// 1.
int failures = 0;

// The format attribute lets the compiler check the arguments. Nothing is printed when the check
// passes.
__attribute__((format(printf, 2, 3))) void expect(bool ok, const char* format, ...) {
  if (ok) return;
  ++failures;
  va_list ap;
  va_start(ap, format);
  fputs("  failed: ", stdout);
  vprintf(format, ap);
  fputc('\n', stdout);
  va_end(ap);
}

// Exit status 2 marks a setup failure, while 1 marks failed checks. run_all counts either one as a
// failed case.
[[noreturn]] void fatal(const char* what) {
  printf("  fatal: %s: %s\n", what, strerror(errno));
  exit(2);
}

// The library's exported pointer named `name`, read as the library stores it.
void* exported(const char* name) {
  // For a data symbol, dlsym returns the variable's address, so slot points at the exported
  // pointer itself. Null means the symbol is missing.
  void** slot = static_cast<void**>(dlsym(RTLD_DEFAULT, name));
  if (slot == nullptr) {
    printf("  fatal: %s is not exported: is libostrafin preloaded?\n", name);
    exit(2);
  }
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

struct Libc {
  OpenFn open;
  IoctlFn ioctl;
};

// Filled before a case runs, so that no case needs to look it up from several threads.
Libc libc_fns;

void load_libc() {
  // RTLD_NOLOAD only returns the C library that is already loaded. Looking symbols up through its
  // handle finds the C library's own open and ioctl, not the preloaded replacements that
  // RTLD_DEFAULT finds first.
  void* handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    printf("  fatal: %s\n", dlerror());
    exit(2);
  }
  libc_fns = Libc{reinterpret_cast<OpenFn>(dlsym(handle, "open")),
                  reinterpret_cast<IoctlFn>(dlsym(handle, "ioctl"))};
}

const Libc& libc() { return libc_fns; }

// The preloaded open, through a pointer so that a null path can be passed without the
// declaration's nonnull warning.
OpenFn preloaded_open() { return reinterpret_cast<OpenFn>(dlsym(RTLD_DEFAULT, "open")); }

// Everything a caller can tell about the result of one open.
struct Opened {
  // Any descriptor becomes 0 because two opens of the same file get different numbers, and the raw
  // numbers would make same() fail.
  int result;  // 0 for a descriptor, else -1
  int error;
  dev_t dev;
  ino_t ino;
  dev_t rdev;
  mode_t mode;
};

// Must be called straight after the open, before anything else can change errno. A descriptor is
// closed once stat has described it, so repeated calls leak nothing.
Opened describe(int fd) {
  Opened o{};
  if (fd < 0) {
    o.result = -1;
    o.error = errno;
    return o;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) fatal("fstat");
  o.dev = st.st_dev;
  o.ino = st.st_ino;
  o.rdev = st.st_rdev;
  o.mode = st.st_mode;
  close(fd);
  return o;
}

// Opened{} zeroes every field, so fields that describe() leaves unset compare equal.
bool same(const Opened& a, const Opened& b) {
  return a.result == b.result && a.error == b.error && a.dev == b.dev && a.ino == b.ino &&
         a.rdev == b.rdev && a.mode == b.mode;
}

// A private directory under /tmp, the working directory while it lives.
class ScratchDir {
 public:
  ScratchDir() {
    if (mkdtemp(path_) == nullptr) fatal("mkdtemp");
    // Changing into the directory makes the relative paths used by the cases resolve inside it.
    if (chdir(path_) != 0) fatal("chdir");
  }
  ~ScratchDir() {
    // The process leaves the directory before removing it. If chdir fails, the tree is left in
    // place.
    if (chdir("/") != 0) return;
    // FTW_DEPTH visits a directory's contents before the directory, so remove() finds it empty.
    // FTW_PHYS removes symbolic links without following them.
    nftw(path_, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  }

 private:
  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
  }
  // 26 characters plus the terminating NUL fit in 32 bytes, and mkdtemp rewrites the six X
  // characters in place.
  char path_[32] = "/tmp/ostrafin-probe-XXXXXX";
};

struct Record {
  unsigned char bytes[record_size];
  Record() { memset(bytes, poison, sizeof bytes); }
  // Checks bytes 0 to 7 and 12 to 23, which leaves out the four bytes of the word at offset 8.
  bool untouched_except_word_at_8() const {
    for (size_t i = 0; i < record_size; ++i)
      if ((i < 8 || i >= 12) && bytes[i] != poison) return false;
    return true;
  }
  // The word must still be four poison bytes too.
  bool untouched() const { return untouched_except_word_at_8() && word_at_8() == 0xa5a5a5a5u; }
  uint32_t word_at_8() const {
    // memcpy reads the word without an unaligned or type-punned access. The value is in host byte
    // order.
    uint32_t w;
    memcpy(&w, bytes + 8, sizeof w);
    return w;
  }
};

// --- cases -------------------------------------------------------------------------------

void device_opens_null() {
  // Each row changes the access mode, file status flags or close-on-exec, and all of them must
  // reach the descriptor that replaces the device.
  const struct {
    const char* name;
    int flags;
  } rows[] = {
      {"O_RDWR", O_RDWR},
      {"O_RDONLY|O_CLOEXEC", O_RDONLY | O_CLOEXEC},
      {"O_WRONLY|O_APPEND|O_NONBLOCK", O_WRONLY | O_APPEND | O_NONBLOCK},
  };
  for (const auto& row : rows) {
    int fd = open("/dev/nvidia-uvm", row.flags);
    if (fd < 0) {
      expect(false, "%s: open failed: %s", row.name, strerror(errno));
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) fatal("fstat");
    // On Linux, character device 1,3 is /dev/null.
    expect(S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3,
           "%s: not /dev/null (mode %o, device %u,%u)", row.name, st.st_mode, major(st.st_rdev),
           minor(st.st_rdev));
    // F_GETFL can report bits that were not passed in, so only the bits that the rows change are
    // compared.
    const int status_bits = O_ACCMODE | O_APPEND | O_NONBLOCK;
    int fl = fcntl(fd, F_GETFL);
    expect((fl & status_bits) == (row.flags & status_bits), "%s: status flags %#x", row.name, fl);
    // O_CLOEXEC ends up as a descriptor flag, so it is read with F_GETFD, not F_GETFL.
    bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    expect(cloexec == ((row.flags & O_CLOEXEC) != 0), "%s: close-on-exec %d", row.name, cloexec);
    close(fd);
  }
}

void lookalike_paths_open_as_given() {
  ScratchDir scratch;
  if (mkdir("dev", 0755) != 0) fatal("mkdir");
  // The file is created through the C library directly, so setting up the case does not depend on
  // the library under test.
  int made = libc().open("dev/nvidia-uvm", O_CREAT | O_WRONLY, 0644);
  if (made < 0) fatal("create dev/nvidia-uvm");
  close(made);

  // These paths come close to the device path without being it, and the list also holds a relative
  // path that names the file made above and a null path. The preloaded open must treat each one
  // exactly as the C library does.
  const char* const paths[] = {
      "/dev/nvidia-uvm-tools", "/dev/nvidia-uv", "//dev/nvidia-uvm", "/dev/../dev/nvidia-uvm",
      "/dev/nvidia-uvm/",      "dev/nvidia-uvm", "./dev/nvidia-uvm", nullptr,
  };
  for (const char* path : paths) {
    errno = 0;
    Opened ours = describe(preloaded_open()(path, O_RDONLY));
    errno = 0;
    // Both calls open the same path with the same flags, so a file they both reach yields the same
    // device, inode and mode.
    Opened theirs = describe(libc().open(path, O_RDONLY));
    expect(same(ours, theirs), "%s: result %d errno %d, the C library's %d errno %d",
           path ? path : "(null)", ours.result, ours.error, theirs.result, theirs.error);
  }
  // The relative path must reach the file made for it, not be turned away.
  Opened relative = describe(open("dev/nvidia-uvm", O_RDONLY));
  // S_ISREG tells the scratch file apart from the character device that the device path is turned
  // into.
  expect(relative.result == 0 && S_ISREG(relative.mode), "dev/nvidia-uvm: not the regular file");
}

void create_passes_mode() {
  ScratchDir scratch;
  // A zero umask makes the created mode equal to the requested one, which lets the check compare
  // them exactly.
  umask(0);
  // Every row needs the variadic mode argument. O_TMPFILE on "." creates an unnamed file in the
  // scratch directory, so the mode must be passed on even though no named file is created.
  const struct {
    const char* name;
    const char* path;
    int flags;
    mode_t mode;
  } rows[] = {
      {"O_CREAT", "made", O_CREAT | O_WRONLY, 0640},
      {"O_CREAT|O_EXCL", "made-excl", O_CREAT | O_EXCL | O_RDWR, 0604},
      {"O_TMPFILE", ".", O_TMPFILE | O_RDWR, 0610},
      {"O_TMPFILE|O_EXCL", ".", O_TMPFILE | O_EXCL | O_WRONLY, 0462},
  };
  for (const auto& row : rows) {
    int fd = open(row.path, row.flags, row.mode);
    if (fd < 0) {
      expect(false, "%s: open failed: %s", row.name, strerror(errno));
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) fatal("fstat");
    // 07777 keeps the setuid, setgid and sticky bits along with the permissions, so a stray high
    // bit is caught as well.
    expect(S_ISREG(st.st_mode) && (st.st_mode & 07777) == row.mode, "%s: mode %o, wanted %o",
           row.name, st.st_mode & 07777, row.mode);
    close(fd);
  }
}

// Descriptors the answered requests must not care about.
struct Descriptors {
  // The device descriptor comes from the preloaded open and the other from the C library directly.
  // Members start in declaration order and are closed together.
  int device = open("/dev/nvidia-uvm", O_RDWR);
  int file = libc().open("/proc/self/exe", O_RDONLY);
  ~Descriptors() {
    close(device);
    close(file);
  }
};

void first_request_fills_word() {
  Descriptors d;
  // The same answer is expected for every kind of descriptor: the replaced device, an ordinary
  // file, standard input, -1 and a number that is not open.
  const int fds[] = {d.device, d.file, STDIN_FILENO, -1, 1000};
  for (int fd : fds) {
    Record rec;
    errno = 0;
    int r = ioctl(fd, UVM_SETUP_1, rec.bytes);
    expect(r == 0, "fd %d: result %d errno %d", fd, r, errno);
    expect(rec.word_at_8() == 0x56, "fd %d: word at 8 is %#x", fd, rec.word_at_8());
    expect(rec.untouched_except_word_at_8(), "fd %d: bytes outside the word changed", fd);
  }
  errno = 0;
  // A null record pointer must be refused with EFAULT, not written through.
  int r = ioctl(d.device, UVM_SETUP_1, static_cast<void*>(nullptr));
  expect(r == -1 && errno == EFAULT, "null record: result %d errno %d", r, errno);
}

void second_request_does_nothing() {
  Descriptors d;
  const int fds[] = {d.device, d.file, -1};
  for (int fd : fds) {
    Record rec;
    int r = ioctl(fd, UVM_SETUP_2, rec.bytes);
    expect(r == 0 && rec.untouched(), "fd %d: result %d, record untouched %d", fd, r,
           rec.untouched());
  }
  // The second request touches no memory, so it accepts a null record as well.
  expect(ioctl(d.device, UVM_SETUP_2, static_cast<void*>(nullptr)) == 0, "null record refused");
}

void other_requests_pass_on() {
  int pipefd[2];
  if (pipe(pipefd) != 0) fatal("pipe");
  // Three bytes are queued so that FIONREAD has a known answer.
  if (write(pipefd[1], "abc", 3) != 3) fatal("write");
  int null_fd = libc().open("/dev/null", O_RDWR);
  if (null_fd < 0) fatal("open /dev/null");
  // These rows must reach the real ioctl. The requests with bit 31, bit 32 or higher bits set show
  // that the library compares the full request value, not only its low 32 bits.
  const struct {
    const char* name;
    int fd;
    unsigned long request;
  } rows[] = {
      {"FIONREAD on a pipe", pipefd[0], FIONREAD},
      {"unknown request", null_fd, 0x30000003},
      {"first request with bit 32 set", null_fd, UVM_SETUP_1 | (1ul << 32)},
      {"first request with bit 32 set, bad fd", -1, UVM_SETUP_1 | (1ul << 32)},
      {"second request with high bits set", -1, UVM_SETUP_2 | 0xffffffff00000000ul},
      {"bit 31 set", null_fd, UVM_SETUP_1 | (1ul << 31)},
  };
  for (const auto& row : rows) {
    // Each call gets its own poisoned record, so memcmp shows whether either call wrote different
    // bytes.
    Record ours_rec, theirs_rec;
    errno = 0;
    int ours = ioctl(row.fd, row.request, ours_rec.bytes);
    int ours_errno = errno;
    errno = 0;
    int theirs = libc().ioctl(row.fd, row.request, theirs_rec.bytes);
    int theirs_errno = errno;
    expect(ours == theirs && ours_errno == theirs_errno &&
               memcmp(ours_rec.bytes, theirs_rec.bytes, record_size) == 0,
           "%s: result %d errno %d, the C library's %d errno %d", row.name, ours, ours_errno,
           theirs, theirs_errno);
    // Each of these is answered differently by the device stand-in, so an error is the proof.
    if (row.request != FIONREAD) expect(ours == -1, "%s: answered instead of passed on", row.name);
  }
  int count = 0;
  // The pipe still holds its 3 bytes after the loop, which checks that passing FIONREAD on did not
  // consume them.
  expect(ioctl(pipefd[0], FIONREAD, &count) == 0 && count == 3, "FIONREAD: %d bytes", count);
  close(pipefd[0]);
  close(pipefd[1]);
  close(null_fd);
}

// Each exported pointer is either null or exactly the C library's own function. The first open
// sets one and the first ioctl sets the other, each on its own.
void check_pointers(const char* when, bool open_set, bool ioctl_set) {
  void* o = exported("libc_open");
  void* i = exported("libc_ioctl");
  void* libc_open = reinterpret_cast<void*>(libc().open);
  void* libc_ioctl = reinterpret_cast<void*>(libc().ioctl);
  expect(o == (open_set ? libc_open : nullptr), "%s: libc_open is %p", when, o);
  expect(i == (ioctl_set ? libc_ioctl : nullptr), "%s: libc_ioctl is %p", when, i);
}

// These checks depend on a fresh process in which both pointers start null, which is why run_all
// runs every case separately.
void open_first_leaves_ioctl_null() {
  check_pointers("at start", false, false);
  int fd = open("/dev/nvidia-uvm", O_RDONLY);
  check_pointers("after open", true, false);
  ioctl(fd, UVM_SETUP_2, nullptr);
  check_pointers("after ioctl", true, true);
  close(fd);
}

void ioctl_first_leaves_open_null() {
  check_pointers("at start", false, false);
  ioctl(-1, UVM_SETUP_2, nullptr);
  check_pointers("after ioctl", false, true);
  // The open serves only to set the pointer, so its descriptor is closed at once.
  close(open("/dev/null", O_RDONLY));
  check_pointers("after open", true, true);
}

constexpr int thread_count = 32;
pthread_barrier_t start_line;

// Half the threads start with open, half with ioctl, all released at once.
void* race_one(void* arg) {
  // Odd indices start with open and even ones with ioctl, so 32 threads split 16 and 16.
  const bool open_first = (reinterpret_cast<intptr_t>(arg) & 1) != 0;
  int pipefd[2];
  // The pipe is set up before the barrier, so the only calls that race are the first open and the
  // first ioctl.
  if (pipe(pipefd) != 0 || write(pipefd[1], "xy", 2) != 2) return reinterpret_cast<void*>(1);
  Record rec;
  int queued = 0;
  int fd = -1;
  pthread_barrier_wait(&start_line);
  int ioctl_result;
  if (open_first) {
    fd = open("/dev/nvidia-uvm", O_RDWR);
    ioctl_result = ioctl(fd, UVM_SETUP_1, rec.bytes);
  } else {
    ioctl_result = ioctl(pipefd[0], FIONREAD, &queued);
    fd = open("/dev/nvidia-uvm", O_RDWR);
  }
  struct stat st;
  bool ok =
      fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
      minor(st.st_rdev) == 3 && ioctl_result == 0 &&
      (open_first ? rec.word_at_8() == 0x56 && rec.untouched_except_word_at_8() : queued == 2);
  close(fd);
  close(pipefd[0]);
  close(pipefd[1]);
  // The result travels as a pointer value, where null means success. first_calls_race compares the
  // joined value against nullptr.
  return reinterpret_cast<void*>(ok ? 0 : 1);
}

void first_calls_race() {
  check_pointers("at start", false, false);
  // The barrier count equals thread_count, so every thread is released only once all of them have
  // arrived.
  pthread_barrier_init(&start_line, nullptr, thread_count);
  pthread_t threads[thread_count];
  for (intptr_t i = 0; i < thread_count; ++i)
    if (pthread_create(&threads[i], nullptr, race_one, reinterpret_cast<void*>(i)) != 0)
      fatal("pthread_create");
  for (intptr_t i = 0; i < thread_count; ++i) {
    void* result = nullptr;
    pthread_join(threads[i], &result);
    expect(result == nullptr, "thread %ld got a wrong result", static_cast<long>(i));
  }
  pthread_barrier_destroy(&start_line);
  // However the race went, both pointers must end up set to the C library's own functions.
  check_pointers("after the race", true, true);
}

const struct Case {
  const char* name;
  void (*run)();
} cases[] = {
    {"device_opens_null", device_opens_null},
    {"lookalike_paths_open_as_given", lookalike_paths_open_as_given},
    {"create_passes_mode", create_passes_mode},
    {"first_request_fills_word", first_request_fills_word},
    {"second_request_does_nothing", second_request_does_nothing},
    {"other_requests_pass_on", other_requests_pass_on},
    {"open_first_leaves_ioctl_null", open_first_leaves_ioctl_null},
    {"ioctl_first_leaves_open_null", ioctl_first_leaves_open_null},
    {"first_calls_race", first_calls_race},
};

int run_case(const char* name) {
  for (const Case& c : cases) {
    if (strcmp(c.name, name) != 0) continue;
    // Refuse early, before a case opens anything, when the library is not in the process.
    if (dlsym(RTLD_DEFAULT, "libc_open") == nullptr) {
      printf("  fatal: libostrafin is not preloaded\n");
      return 2;
    }
    // Loaded once before the case runs, so threads started by a case only read libc_fns.
    load_libc();
    c.run();
    fflush(stdout);
    // 0 means every check passed and 1 means at least one check failed. Both differ from the 2
    // used by fatal.
    return failures == 0 ? 0 : 1;
  }
  printf("unknown case %s\n", name);
  return 2;
}

int run_all(const char* self) {
  int failed = 0;
  for (const Case& c : cases) {
    printf("%s\n", c.name);
    // Flushed before the spawn so that the name prints ahead of the child's output rather than
    // after it.
    fflush(stdout);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(c.name), nullptr};
    pid_t pid;
    // /proc/self/exe runs this same binary again with the case name as its only argument,
    // inheriting environ.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0)
      fatal("posix_spawn");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) fatal("waitpid");
    // Death by a signal counts as a failure, and so does any nonzero exit.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%s %s\n", ok ? "  ok" : "  FAILED", c.name);
    failed += ok ? 0 : 1;
  }
  printf("%d of %zu cases failed\n", failed, sizeof cases / sizeof cases[0]);
  return failed == 0 ? 0 : 1;
}

}  // namespace

// With an argument, only the named case runs in this process; without one, every case is run in a
// child process.
int main(int argc, char** argv) { return argc > 1 ? run_case(argv[1]) : run_all(argv[0]); }
