// The simulated BNG driver refuses what the kernel's driver refuses. corvane's records are
// checked by these refusals, so a lax driver would let a mislaid field pass unnoticed.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "harness.hpp"

namespace quillfen::corvane::test {
namespace {

constexpr unsigned long SIOCSIFGENERIC = 0x80206939UL;
constexpr unsigned long SIOCGIFGENERIC = 0xC020693AUL;

using IoctlFn = int (*)(int, unsigned long, ...);

/// A good "set a cache entry" request for bng0, which each case then spoils in one way.
struct Request {
  // The first 16 bytes hold the interface name; the data pointer sits at offset 16.
  unsigned char ifr[32] = {'b', 'n', 'g', '0'};
  unsigned char req[24] = {};
  unsigned long code = SIOCSIFGENERIC;
  int type = SOCK_DGRAM;

  // Layout of req: a 4-byte command at 0 (3 here), zero bytes at 4 to 7, a 6-byte address at 8,
  // the vid at 14, the tpid at 16 in host order, and zero bytes from 18 on. Each field is copied
  // byte by byte so it can sit at an unaligned offset.
  Request() {
    const std::uint32_t set = 3;
    const std::uint16_t vid = 10;
    const std::uint16_t tpid = 0x8100;
    std::memcpy(req, &set, 4);
    std::memcpy(req + 8, "\x02\x00\x00\x00\x00\x01", 6);
    std::memcpy(req + 14, &vid, 2);
    std::memcpy(req + 16, &tpid, 2);
    void* data = req;
    std::memcpy(ifr + 16, &data, sizeof data);
  }
};

struct DriverCase {
  std::string name;
  std::function<void(Request&)> spoil;
  // Expected errno; 0 means the request must succeed.
  int error;  // 0: the request succeeds
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class CorvaneSimulatedDriver : public testing::TestWithParam<DriverCase> {};

TEST_P(CorvaneSimulatedDriver, Answers) {
  Sandbox box;
  box.write("bng.state", "clock 0 1000\niface bng0\n");
  // The variable is set before dlopen, so the library finds bng0's state when it loads.
  ASSERT_EQ(setenv("SIMKERNEL_BNG_STATE", box.state_path().c_str(), 1), 0);
  void* simkernel = dlopen(QUILLFEN_SIMKERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(simkernel, nullptr) << dlerror();
  // Calls the library's own ioctl directly, not the one the process would otherwise use.
  auto simulated_ioctl = reinterpret_cast<IoctlFn>(dlsym(simkernel, "ioctl"));
  ASSERT_NE(simulated_ioctl, nullptr);

  Request r;
  GetParam().spoil(r);
  const int fd = socket(AF_UNIX, r.type | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // errno is cleared before the call and saved right after it, so close and unsetenv cannot change
  // what is checked.
  errno = 0;
  const int result = simulated_ioctl(fd, r.code, r.ifr);
  const int error = errno;
  close(fd);
  unsetenv("SIMKERNEL_BNG_STATE");
  if (GetParam().error == 0) {
    EXPECT_EQ(result, 0) << std::strerror(error);
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, GetParam().error) << std::strerror(error);
  }
}

template <class T>
std::function<void(Request&)> put(std::size_t offset, T value) {
  // The lambda captures value by copy and writes its sizeof(T) bytes at offset. For example,
  // put<std::uint16_t>(14, 0) sets the vid to 0.
  return [=](Request& r) { std::memcpy(r.req + offset, &value, sizeof value); };
}

// Each case spoils one field of the good request; null_data_pointer clears the 8 pointer bytes.
const DriverCase driver_cases[] = {
    {"good_request", [](Request&) {}, 0},
    {"reserved_bytes_set", put<std::uint8_t>(4, 1), EINVAL},
    {"unknown_code", put<std::uint32_t>(0, 5), EINVAL},
    {"get_code_with_the_set_request", put<std::uint32_t>(0, 2), EINVAL},
    {"set_code_with_the_get_request", [](Request& r) { r.code = SIOCGIFGENERIC; }, EINVAL},
    {"vid_0", put<std::uint16_t>(14, 0), EINVAL},
    {"vid_4096", put<std::uint16_t>(14, 4096), EINVAL},
    {"tpid_in_network_order", put<std::uint16_t>(16, 0x0081), EINVAL},
    {"bytes_after_the_tpid_set", put<std::uint8_t>(18, 1), EINVAL},
    {"missing_interface", [](Request& r) { r.ifr[3] = '9'; }, ENXIO},
    {"unterminated_interface_name", [](Request& r) { std::memset(r.ifr, 'b', 16); }, EINVAL},
    {"null_data_pointer", [](Request& r) { std::memset(r.ifr + 16, 0, 8); }, EFAULT},
    // Not a local datagram socket: the request is not the driver's, and the host refuses it.
    {"stream_socket", [](Request& r) { r.type = SOCK_STREAM; }, ENOTTY},
};
// Test names come from each case's name.
INSTANTIATE_TEST_SUITE_P(Request, CorvaneSimulatedDriver, testing::ValuesIn(driver_cases),
                         [](const testing::TestParamInfo<DriverCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quillfen::corvane::test
