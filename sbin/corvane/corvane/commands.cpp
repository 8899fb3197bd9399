/*
 * Holds the process-wide interface request and socket, and the table of subcommands that act on
 * them. Each handler reuses ifr, whose name must already be set; generic requests point ifr.data
 * at a zeroed bng_request on the caller's stack for the length of one call. find_command scans the
 * table in order, so the more specific entry must come first.
 */
#include "corvane.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "request.hpp"

namespace quillfen::corvane {

const char* ifname;
ifreq ifr;
int sock = -1;

// Reading an argument fails with this value as the exit status.
static_assert(EINVAL == 22);

void copy_name(char (&dst)[ifname_size], const char* src) {
  // A 20-character name copies 15 characters and puts the terminator at index 15.
  size_t n = strnlen(src, ifname_size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

int bng_generic(unsigned long request, bng_request* req) {
  // The pointer refers to the caller's record and is only valid during this call.
  ifr.data = req;
  return send_request(sock, request, &ifr);
}

namespace {

bng_request new_request(bng_code code) {
  bng_request req;
  memset(&req, 0, sizeof req);
  req.code = code;
  return req;
}

bool read_haddr(const char* text, uint8_t (&haddr)[haddr_size]) {
  // Succeeds only when all six hex bytes are read, e.g. "00:1a:2b:3c:4d:5e".
  return sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx%*c", &haddr[0], &haddr[1], &haddr[2],
                &haddr[3], &haddr[4], &haddr[5]) == 6;
}

bool read_vid(const char* text, uint16_t* vid) {
  // Text without leading digits reads as 0 and is rejected; the accepted range 1 to 4095 fits the
  // 12-bit VLAN field of the tag.
  long value = strtol(text, nullptr, 10);
  if (value < 1 || value > 4095) return false;
  *vid = static_cast<uint16_t>(value);
  return true;
}

int bng_create(int, char*[]) {
  ifr.data = nullptr;
  int result = send_request(sock, SIOCIFCREATE2, &ifr);
  if (result != 0) return result;
  // The kernel writes the name it actually created back into ifr, which is printed only when it
  // differs from the requested one.
  if (strncmp(ifr.name, ifname, ifname_size) != 0)
    printf("%.*s\n", static_cast<int>(ifname_size), ifr.name);
  return 0;
}

int bng_destroy(int, char*[]) { return send_request(sock, SIOCIFDESTROY, &ifr); }

int bng_parent_set(int, char* argv[]) {
  bng_request req = new_request(BNG_PARENT_SET);
  copy_name(req.parent, argv[1]);
  return bng_generic(SIOCSIFGENERIC, &req);
}

int bng_parent_get(int, char*[]) {
  bng_request req = new_request(BNG_PARENT_GET);
  int result = bng_generic(SIOCGIFGENERIC, &req);
  if (result != 0) return result;
  printf("%.*s\n", static_cast<int>(ifname_size), req.parent);
  return 0;
}

int bng_cache_set(int, char* argv[]) {
  bng_request req = new_request(BNG_CACHE_SET);
  if (!read_haddr(argv[1], req.entry.haddr) || !read_vid(argv[2], &req.entry.vid)) {
    // The 22 returned here becomes the exit status, and errno matches it for the error report.
    errno = EINVAL;
    return EINVAL;
  }
  req.entry.tpid = tpid_8021q;
  return bng_generic(SIOCSIFGENERIC, &req);
}

int bng_cache_del(int, char* argv[]) {
  bng_request req = new_request(BNG_CACHE_DEL);
  if (!read_haddr(argv[1], req.entry.haddr)) {
    errno = EINVAL;
    return EINVAL;
  }
  return bng_generic(SIOCSIFGENERIC, &req);
}

int bng_cache_show(int, char*[]) { return bng_cache_dump(CacheForm::text); }

int bng_cache_json(int, char*[]) { return bng_cache_dump(CacheForm::json); }

// The two-word "parent" setter comes before the one-word getter, so it is chosen whenever a value
// follows.
const Command commands[] = {
    {"create", 1, bng_create},     {"destroy", 1, bng_destroy}, {"parent", 2, bng_parent_set},
    {"parent", 1, bng_parent_get}, {"set", 3, bng_cache_set},   {"del", 2, bng_cache_del},
    {"show", 1, bng_cache_show},   {"json", 1, bng_cache_json},
};

}  // namespace

const Command* find_command(const char* word, int words_left) {
  // A command needing fewer words than remain still matches; with "parent" and one word left, the
  // setter fails this test and the getter is returned.
  for (const Command& c : commands)
    if (strcmp(c.word, word) == 0 && c.words <= words_left) return &c;
  return nullptr;
}

}  // namespace quillfen::corvane
