/*
 * Lists the kernel's flat per-queue statistics through a printer. One DIOCGETALTQS on a zeroed
 * heap request returns the last index. Then one DIOCGETALTQ per index, from 0 up to that index,
 * fetches each entry into the same request, and the entry's names are cut to their fields before
 * use. Unless merging is off, each run of consecutive entries with the same queue and interface
 * name is summed into one accumulator, which is printed once the run ends.
 */
#include "flat_stats.hpp"

#include <err.h>

#include <cstdlib>
#include <cstring>

#include "xioctl.hpp"

namespace quillfen::vestrel {
namespace {

void prepare_flat_request(altq_request* pa, std::uint32_t index, bool clear) {
  std::memset(pa, 0, sizeof *pa);
  pa->flat = 1;
  pa->clear = clear ? 1 : 0;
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
  // The merged entry keeps the largest time of its run instead of a sum.
  if (entry.time_ms > acc.time_ms) acc.time_ms = entry.time_ms;
}

}  // namespace

void show_flat_stats(int dev, const Settings& settings, const Printer& printer) {
  auto* pa = static_cast<altq_request*>(std::calloc(1, sizeof(altq_request)));
  if (pa == nullptr) err(1, "vestrel alloc fail: calloc");

  prepare_flat_request(pa, 0, settings.clear);
  xioctl(dev, DIOCGETALTQS, pa, "DIOCGETALTQS");
  // nr is read as signed. A kernel value meaning no entry, such as -1, makes last negative, so the
  // loop runs zero times and only the opening and closing of the listing are printed.
  const auto last = static_cast<std::int32_t>(pa->nr);

  printer.flat_begin();
  flat_queue_entry acc;
  bool first = true;
  for (std::int64_t i = 0; i <= last; ++i) {
    prepare_flat_request(pa, static_cast<std::uint32_t>(i), settings.clear);
    xioctl(dev, DIOCGETALTQ, pa, "DIOCGETALTQ");
    flat_queue_entry& entry = pa->body.flat_entry;
    terminate_name(entry.qname);
    terminate_name(entry.ifname);

    if (settings.no_merge) {
      printer.flat_entry(entry, first);
      first = false;
    } else if (i == 0) {
      // The first entry opens a run without printing anything.
      acc = entry;
    } else if (same_queue(acc, entry)) {
      merge_into(acc, entry);
    } else {
      printer.flat_entry(acc, first);
      first = false;
      acc = entry;
    }
  }
  // The last run is still held in acc here. When last is negative, acc was never filled, so
  // nothing is printed.
  if (!settings.no_merge && last >= 0) printer.flat_entry(acc, first);
  printer.flat_end();
  std::free(pa);
}

}  // namespace quillfen::vestrel
