// The simulated BNG driver of the gateway kernel: cloned interfaces named bng followed by a
// unit number, each with a parent interface and a cache of hardware addresses bound to VLAN
// ids. It answers the interface requests on local datagram sockets when SIMKERNEL_BNG_STATE
// names its state file, and reads every record byte by byte at the offsets the kernel uses,
// so that a program whose records are laid out differently fails here as it would there.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bng_state.hpp"
#include "device.hpp"

namespace simkernel::bng {
namespace {

constexpr unsigned long SIOCIFCREATE2 = 0xC020697CUL;
constexpr unsigned long SIOCIFDESTROY = 0x80206979UL;
constexpr unsigned long SIOCSIFGENERIC = 0x80206939UL;
constexpr unsigned long SIOCGIFGENERIC = 0xC020693AUL;

constexpr std::size_t name_size = 16;     // ifreq: name at 0, data pointer at 16
constexpr std::size_t request_size = 24;  // code at 0, 4 zero bytes, payload at 8
constexpr std::size_t head_size = 12;     // dump: ticks, ticks per second, count
constexpr std::size_t entry_size = 24;
constexpr std::uint16_t tpid_8021q = 0x8100;
constexpr unsigned char unread_filler = 0xa5;  // bytes of an entry that readers must skip

template <class T>
T load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void store(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

bool all_zero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

/// A name field: terminated within its 16 bytes, with only zeros after the terminator.
bool read_name(const unsigned char* field, std::string* name) {
  const void* nul = std::memchr(field, 0, name_size);
  if (nul == nullptr) return false;
  const std::size_t length = static_cast<const unsigned char*>(nul) - field;
  if (!all_zero(field + length, name_size - length)) return false;
  name->assign(reinterpret_cast<const char*>(field), length);
  return true;
}

bool is_local_datagram_socket(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  return domain == AF_UNIX && type == SOCK_DGRAM;
}

enum class CloneName { invalid, any_unit, given_unit };

/// The cloner takes bng alone (it picks the unit) or bng followed by a unit number.
CloneName clone_name(const std::string& name) {
  if (name.compare(0, 3, "bng") != 0) return CloneName::invalid;
  if (name.size() == 3) return CloneName::any_unit;
  for (std::size_t i = 3; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return CloneName::invalid;
  return CloneName::given_unit;
}

int create(State& state, unsigned char* ifr, const std::string& name) {
  const CloneName kind = clone_name(name);
  if (kind == CloneName::invalid) return EINVAL;
  // The cloner takes no parameters, so a create must not point at any.
  if (load<unsigned char*>(ifr + name_size) != nullptr) return EINVAL;
  if (int error = state.injected("create")) return error;
  std::string assigned = name;
  if (kind == CloneName::any_unit) {
    for (long long unit = 0;; ++unit) {
      assigned = "bng" + std::to_string(unit);
      if (state.find(assigned) == nullptr) break;
    }
  } else if (state.find(name) != nullptr) {
    return EEXIST;
  }
  state.interfaces.push_back({assigned, "", {}, 0});
  std::memset(ifr, 0, name_size);
  std::memcpy(ifr, assigned.data(), assigned.size());
  return 0;
}

int destroy(State& state, const std::string& name) {
  if (int error = state.injected("destroy")) return error;
  for (auto it = state.interfaces.begin(); it != state.interfaces.end(); ++it)
    if (it->name == name) {
      state.interfaces.erase(it);
      return 0;
    }
  return ENXIO;
}

void write_entry(unsigned char* p, const Entry& e) {
  std::memset(p, unread_filler, entry_size);
  store(p + 0, e.expire);
  std::memcpy(p + 4, e.haddr.data(), e.haddr.size());
  store(p + 12, e.tag);
  store(p + 16, e.created);
  store(p + 20, e.updated);
}

/// The i-th generated entry of a bulk cache: dynamic, a minute to live.
Entry bulk_entry(const State& state, std::uint32_t i) {
  Entry e;
  e.haddr = {0x02,
             0x00,
             static_cast<unsigned char>(i >> 24),
             static_cast<unsigned char>(i >> 16),
             static_cast<unsigned char>(i >> 8),
             static_cast<unsigned char>(i)};
  e.tag = static_cast<std::uint16_t>(i % 4095 + 1);
  e.expire = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.ticks) +
                                       static_cast<std::uint32_t>(state.hz) * 60u);
  e.created = e.updated = state.ticks;
  return e;
}

/// Fills as many entries as the buffer holds; the count says how many the cache has.
int dump(const State& state, const Interface& iface, const unsigned char* req) {
  const auto size = load<std::uint64_t>(req + 8);
  auto* buffer = load<unsigned char*>(req + 16);
  if (buffer == nullptr) return EFAULT;
  if (size < head_size) return EINVAL;
  const std::uint64_t total = iface.cache.size() + std::uint64_t{iface.bulk};
  const std::uint64_t room = (size - head_size) / entry_size;
  const std::uint64_t written = total < room ? total : room;
  store(buffer + 0, state.ticks);
  store(buffer + 4, state.hz);
  store(buffer + 8, static_cast<std::uint32_t>(total > UINT32_MAX ? UINT32_MAX : total));
  unsigned char* p = buffer + head_size;
  for (std::uint64_t i = 0; i < written; ++i, p += entry_size)
    write_entry(p, i < iface.cache.size()
                       ? iface.cache[i]
                       : bulk_entry(state, static_cast<std::uint32_t>(i - iface.cache.size())));
  return 0;
}

bool printable_name(const std::string& name) {
  for (char c : name)
    if (c <= ' ' || c > '~') return false;
  return true;
}

int generic(State& state, unsigned long request, const unsigned char* ifr, const std::string& name,
            bool* changed) {
  auto* data = load<unsigned char*>(ifr + name_size);
  if (data == nullptr) return EFAULT;
  unsigned char req[request_size];
  std::memcpy(req, data, sizeof req);
  const auto code = load<std::uint32_t>(req);
  if (!all_zero(req + 4, 4)) return EINVAL;
  const unsigned char* payload = req + 8;
  static const char* const names[] = {"dump", "parent-set", "parent-get", "set", "del"};
  if (code >= std::size(names) || (code == 2) != (request == SIOCGIFGENERIC)) return EINVAL;

  // What each code leaves unused must be zero, as the request is zero-filled before use.
  std::string parent;
  switch (code) {
    case 1:
      if (!read_name(payload, &parent) || !printable_name(parent)) return EINVAL;
      break;
    case 2:
      if (!all_zero(payload, 16)) return EINVAL;
      break;
    case 3: {
      const auto vid = load<std::uint16_t>(payload + 6);
      if (vid < 1 || vid > 4095 || load<std::uint16_t>(payload + 8) != tpid_8021q ||
          !all_zero(payload + 10, 6))
        return EINVAL;
      break;
    }
    case 4:
      if (!all_zero(payload + 6, 10)) return EINVAL;
      break;
    default:
      break;
  }
  if (int error = state.injected(names[code])) return error;
  Interface* iface = state.find(name);
  if (iface == nullptr) return ENXIO;

  Entry entry;
  std::memcpy(entry.haddr.data(), payload, entry.haddr.size());
  auto same_haddr = [&](const Entry& e) { return e.haddr == entry.haddr; };
  switch (code) {
    case 0:
      return dump(state, *iface, req);
    case 1:
      iface->parent = parent;
      *changed = true;
      return 0;
    case 2:
      std::memset(data + 8, 0, 16);
      std::memcpy(data + 8, iface->parent.data(), std::min<std::size_t>(iface->parent.size(), 16));
      return 0;
    case 3: {
      entry.tag = static_cast<std::uint16_t>(load<std::uint16_t>(payload + 6) | 0x1000);
      entry.expire = entry.created = entry.updated = state.ticks;
      *changed = true;
      for (Entry& e : iface->cache)
        if (same_haddr(e)) {
          entry.created = e.created;
          e = entry;
          return 0;
        }
      iface->cache.push_back(entry);
      return 0;
    }
    default:
      break;
  }
  const auto removed = std::erase_if(iface->cache, same_haddr);
  *changed = removed != 0;
  return removed != 0 ? 0 : ENOENT;
}

int handle(const char* path, unsigned long request, void* arg) {
  if (arg == nullptr) return EFAULT;
  auto* ifr = static_cast<unsigned char*>(arg);
  std::string name;
  if (!read_name(ifr, &name)) return EINVAL;
  std::optional<LockedState> file = LockedState::open(path);
  if (!file) return EIO;
  bool changed = false;
  int error = 0;
  if (request == SIOCIFCREATE2) {
    error = create(file->state, ifr, name);
    changed = error == 0;
  } else if (request == SIOCIFDESTROY) {
    error = destroy(file->state, name);
    changed = error == 0;
  } else {
    error = generic(file->state, request, ifr, name, &changed);
  }
  if (error == 0 && changed && !file->save()) error = EIO;
  return error;
}

Claim bng_ioctl(int fd, unsigned long request, void* arg, int* result) {
  if (request != SIOCIFCREATE2 && request != SIOCIFDESTROY && request != SIOCSIFGENERIC &&
      request != SIOCGIFGENERIC)
    return Claim::pass;
  const char* path = std::getenv("SIMKERNEL_BNG_STATE");
  if (path == nullptr || *path == '\0' || !is_local_datagram_socket(fd)) return Claim::pass;
  int error = EIO;
  try {
    error = handle(path, request, arg);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (...) {
    // Nothing may unwind into the program, which is built without unwind tables.
    error = EIO;
  }
  *result = error == 0 ? 0 : -1;
  errno = error;
  return Claim::taken;
}

const Device bng_device{"bng", nullptr, bng_ioctl};
[[maybe_unused]] const bool registered = (register_device(&bng_device), true);

}  // namespace
}  // namespace simkernel::bng
