#include "flat_stats.hpp"

#include <err.h>
#include <sys/ioctl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printers.hpp"
#include "state.hpp"

namespace quillfen::vestrel {
namespace {

void prepare_flat_request(altq_request* pa, std::uint32_t index) {
  std::memset(pa, 0, sizeof *pa);
  pa->flat = 1;
  pa->clear = clear_flag ? 1 : 0;
  pa->version = PFIOC_ALTQ_VERSION;
  pa->nr = index;
}

bool same_queue(const flat_queue_entry& a, const flat_queue_entry& b) {
  return std::strcmp(a.qname, b.qname) == 0 && std::strcmp(a.ifname, b.ifname) == 0;
}

void merge_into(flat_queue_entry& acc, const flat_queue_entry& entry) {
  acc.packets += entry.packets;
  acc.bytes += entry.bytes;
  acc.drop_packets += entry.drop_packets;
  acc.drop_bytes += entry.drop_bytes;
  acc.qlength = static_cast<std::uint16_t>(acc.qlength + entry.qlength);
  if (entry.time_ms > acc.time_ms) acc.time_ms = entry.time_ms;
}

int fail_flat(altq_request* pa, const char* request) {
  warn("%s", request);
  std::free(pa);
  return -1;
}

}  // namespace

int show_flat_stats(int dev, bool no_merge) {
  auto* pa = static_cast<altq_request*>(std::calloc(1, sizeof(altq_request)));
  if (pa == nullptr) err(1, "vestrel alloc fail: calloc");

  prepare_flat_request(pa, 0);
  if (ioctl(dev, DIOCGETALTQS, pa) == -1) return fail_flat(pa, "DIOCGETALTQS");
  const auto last = static_cast<std::int32_t>(pa->nr);

  if (json_flag) std::printf("{\"qstats\":[\n");
  flat_queue_entry acc;
  bool first = true;
  for (std::int64_t i = 0; i <= last; ++i) {
    prepare_flat_request(pa, static_cast<std::uint32_t>(i));
    if (ioctl(dev, DIOCGETALTQ, pa) == -1) return fail_flat(pa, "DIOCGETALTQ");
    flat_queue_entry& entry = pa->body.flat_entry;
    terminate_name(entry.qname);
    terminate_name(entry.ifname);

    if (no_merge) {
      print_flat_entry(entry, first);
      first = false;
    } else if (i == 0) {
      acc = entry;
    } else if (same_queue(acc, entry)) {
      merge_into(acc, entry);
    } else {
      print_flat_entry(acc, first);
      first = false;
      acc = entry;
    }
  }
  if (!no_merge && last >= 0) print_flat_entry(acc, first);
  if (json_flag) std::printf("]}\n");
  std::free(pa);
  return 0;
}

void print_flat_entry(const flat_queue_entry& entry, bool first) {
  if (!json_flag) {
    std::printf(" Queue %s Interface %s [ pkts: %" PRIu64 "  bytes: %" PRIu64
                "  dropped pkts: %" PRIu64 " bytes: %" PRIu64 " qlength: %d Time %" PRIu64 "ms]\n",
                entry.qname, entry.ifname, entry.packets, entry.bytes, entry.drop_packets,
                entry.drop_bytes, entry.qlength, entry.time_ms);
    return;
  }
  if (!first) std::printf(",\n");
  std::printf("{\"interface\":");
  print_json_string(entry.ifname);
  std::printf(",\"name\":");
  print_json_string(entry.qname);
  std::printf(",\"pkts\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"droppedpkts\":%" PRIu64
              ",\"droppedbytes\":%" PRIu64 ",\"qlength\":%d,\"time(ms)\":%" PRIu64 "}",
              entry.packets, entry.bytes, entry.drop_packets, entry.drop_bytes, entry.qlength,
              entry.time_ms);
}

}  // namespace quillfen::vestrel
