/*
 * Asks the driver for its whole cache in one generic request that fills a 16 MiB heap buffer, then
 * prints every entry as text or as JSON. The buffer starts with a head holding the driver's
 * current tick, its tick rate and the entry count, followed by fixed-size entries that are copied
 * out one at a time. Entry times are turned into seconds relative to the head's tick, and on
 * failure the request's errno survives the buffer's release.
 */
#include "corvane.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "xmalloc.hpp"

namespace quillfen::corvane {
namespace {

/// Seconds from the dump's current tick to `tick`; ticks wrap, so the difference is taken
/// modulo 2^32 and read as signed.
int tick_seconds(int32_t tick, const bng_cache_head& head) {
  // Example: with head.ticks at 4294967000 as unsigned (-296 signed) and tick 204, the unsigned
  // difference is 500, so at hz 100 this gives 5 seconds; the division truncates toward zero, so
  // -150 ticks gives -1.
  auto diff = static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(head.ticks));
  return diff / head.hz;
}

bng_cache_entry entry_at(const unsigned char* buffer, uint32_t i) {
  bng_cache_entry entry;
  // Entry i starts at 12 + 24*i bytes, e.g. entry 2 at byte 60; the count is capped, so this
  // offset stays inside the buffer.
  memcpy(&entry, buffer + sizeof(bng_cache_head) + i * sizeof(bng_cache_entry), sizeof entry);
  return entry;
}

void print_text(const unsigned char* buffer, const bng_cache_head& head, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const bng_cache_entry e = entry_at(buffer, i);
    printf("%02x:%02x:%02x:%02x:%02x:%02x", e.haddr[0], e.haddr[1], e.haddr[2], e.haddr[3],
           e.haddr[4], e.haddr[5]);
    printf(" %4d", e.tag & tag_vid_mask);
    if (e.tag & tag_static) {
      printf(" static\n");
      continue;
    }
    // Static entries never reach this; a ttl under one second truncates to 0 and prints as
    // expired.
    int ttl = tick_seconds(e.expire, head);
    if (ttl > 0)
      printf(" %d\n", ttl);
    else
      printf(" expired\n");
  }
}

void print_json(const unsigned char* buffer, const bng_cache_head& head, uint32_t count) {
  printf("{\"cache\":\n [");
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) printf(",\n  ");
    const bng_cache_entry e = entry_at(buffer, i);
    const time_t now = time(nullptr);
    const bool is_static = (e.tag & tag_static) != 0;
    printf("{\"haddr\": ");
    printf("\"%02x:%02x:%02x:%02x:%02x:%02x\"", e.haddr[0], e.haddr[1], e.haddr[2], e.haddr[3],
           e.haddr[4], e.haddr[5]);
    printf(", \"vid\": %d", e.tag & tag_vid_mask);
    // Created and updated lie in the past, so their negative offsets turn the current wall-clock
    // time into an approximate timestamp.
    printf(", \"created\": %lu", static_cast<unsigned long>(now + tick_seconds(e.created, head)));
    printf(", \"updated\": %lu", static_cast<unsigned long>(now + tick_seconds(e.updated, head)));
    printf(", \"type\": %s", is_static ? "\"static\"" : "\"dynamic\"");
    printf(", \"ttl\": %d", is_static ? -1 : tick_seconds(e.expire, head));
    printf("}");
  }
  printf("]}\n");
}

}  // namespace

int bng_cache_dump(CacheForm form) {
  auto* buffer = static_cast<unsigned char*>(xmalloc(dump_buffer_size));
  bng_request req;
  memset(&req, 0, sizeof req);
  req.code = BNG_CACHE_DUMP;
  req.dump.size = dump_buffer_size;
  req.dump.buffer = buffer;
  int result = bng_generic(SIOCSIFGENERIC, &req);
  if (result == 0) {
    bng_cache_head head;
    memcpy(&head, buffer, sizeof head);
    // A head count larger than the buffer can hold is cut to 699050, so the loops never read past
    // the buffer.
    const uint32_t count = head.count < dump_max_entries ? head.count : dump_max_entries;
    // Every tick is divided by the rate; a dump without a usable one cannot be read.
    if (count > 0 && head.hz <= 0) {
      errno = EIO;
      result = -1;
    } else if (form == CacheForm::json) {
      print_json(buffer, head, count);
    } else {
      print_text(buffer, head, count);
    }
  }
  // free may change errno, so it is saved to keep the request's error, or EIO, for the caller.
  const int saved_errno = errno;
  free(buffer);
  errno = saved_errno;
  return result;
}

}  // namespace quillfen::corvane
