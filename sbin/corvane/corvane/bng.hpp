#pragma once
/// The interface requests of the gateway kernel's BNG driver and the records they carry, laid
/// out as the FreeBSD x86-64 kernel reads and writes them. Our own definitions: no system header
/// describes this driver, and FreeBSD's own `ifreq` is not available on every build host.

#include <stddef.h>
#include <stdint.h>

namespace quillfen::corvane {

inline constexpr size_t ifname_size = 16;

/// FreeBSD's interface request: the interface name, then a union whose first member is the
/// data pointer of the generic requests.
struct ifreq {
  char name[ifname_size];
  union {
    void* data;
    unsigned char space[16];
  };
};
static_assert(sizeof(ifreq) == 32);
static_assert(offsetof(ifreq, name) == 0);
static_assert(offsetof(ifreq, data) == 16);

inline constexpr unsigned long SIOCIFCREATE2 = 0xC020697CUL;
inline constexpr unsigned long SIOCIFDESTROY = 0x80206979UL;
inline constexpr unsigned long SIOCSIFGENERIC = 0x80206939UL;
inline constexpr unsigned long SIOCGIFGENERIC = 0xC020693AUL;

/// The record size that a request code carries in bits 16 to 28.
constexpr size_t request_size(unsigned long request) { return (request >> 16) & 0x1fff; }
static_assert(request_size(SIOCIFCREATE2) == sizeof(ifreq));
static_assert(request_size(SIOCIFDESTROY) == sizeof(ifreq));
static_assert(request_size(SIOCSIFGENERIC) == sizeof(ifreq));
static_assert(request_size(SIOCGIFGENERIC) == sizeof(ifreq));

/// Codes of the driver's generic request.
enum bng_code : uint32_t {
  BNG_CACHE_DUMP = 0,
  BNG_PARENT_SET = 1,
  BNG_PARENT_GET = 2,
  BNG_CACHE_SET = 3,
  BNG_CACHE_DEL = 4,
};

inline constexpr size_t haddr_size = 6;
inline constexpr uint16_t tpid_8021q = 0x8100;

/// The driver's generic request, pointed to by `ifreq::data`.
struct bng_request {
  uint32_t code;
  uint32_t reserved;
  union {
    struct {
      uint64_t size;
      void* buffer;
    } dump;
    char parent[ifname_size];
    struct {
      uint8_t haddr[haddr_size];
      uint16_t vid;
      uint16_t tpid;
    } entry;
  };
};
static_assert(sizeof(bng_request) == 24);
static_assert(offsetof(bng_request, code) == 0);
static_assert(offsetof(bng_request, reserved) == 4);
static_assert(offsetof(bng_request, dump.size) == 8);
static_assert(offsetof(bng_request, dump.buffer) == 16);
static_assert(offsetof(bng_request, parent) == 8);
static_assert(offsetof(bng_request, entry.haddr) == 8);
static_assert(offsetof(bng_request, entry.vid) == 14);
static_assert(offsetof(bng_request, entry.tpid) == 16);

/// The head of a cache dump.
struct bng_cache_head {
  int32_t ticks;
  int32_t hz;
  uint32_t count;
};
static_assert(sizeof(bng_cache_head) == 12);
static_assert(offsetof(bng_cache_head, ticks) == 0);
static_assert(offsetof(bng_cache_head, hz) == 4);
static_assert(offsetof(bng_cache_head, count) == 8);

/// One cache entry of a dump; the head is followed by `count` of them.
struct bng_cache_entry {
  int32_t expire;
  uint8_t haddr[haddr_size];
  uint8_t unused0[2];
  uint16_t tag;
  uint8_t unused1[2];
  int32_t created;
  int32_t updated;
};
static_assert(sizeof(bng_cache_entry) == 24);
static_assert(offsetof(bng_cache_entry, expire) == 0);
static_assert(offsetof(bng_cache_entry, haddr) == 4);
static_assert(offsetof(bng_cache_entry, tag) == 12);
static_assert(offsetof(bng_cache_entry, created) == 16);
static_assert(offsetof(bng_cache_entry, updated) == 20);

inline constexpr uint16_t tag_vid_mask = 0x0fff;
inline constexpr uint16_t tag_static = 0x1000;

inline constexpr size_t dump_buffer_size = 16777216;
inline constexpr uint32_t dump_max_entries =
    (dump_buffer_size - sizeof(bng_cache_head)) / sizeof(bng_cache_entry);
static_assert(dump_max_entries == 699050);

}  // namespace quillfen::corvane
