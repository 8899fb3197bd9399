#pragma once
/// vestrel's two output forms, text (text_printer.hpp) and JSON (json_printer.hpp), as tables of
/// printers over the same records, and what both forms read alike from those records. All
/// output goes to standard output.

#include <cstdint>

#include "pf_records.hpp"
#include "queue_tree.hpp"

namespace quillfen::vestrel {

/// One form of the listings.
struct Printer {
  /// The tree listing of one pass; `count` is the kernel's entry count for it.
  void (*tree)(const queue_node* root, std::int32_t count, bool print_stats);
  /// Opens the flat listing.
  void (*flat_begin)();
  /// One entry of the flat listing; `first` for the first one printed.
  void (*flat_entry)(const flat_queue_entry& entry, bool first);
  /// Closes a complete flat listing.
  void (*flat_end)();
};

struct HfscFlag {
  std::uint32_t bit;
  const char* text;
  const char* json_name;
};

/// The HFSC flags that are printed, in print order.
inline constexpr HfscFlag hfsc_flags[] = {
    {HFCF_RED, " red", "red"},
    {HFCF_ECN, " ecn", "ecn"},
    {HFCF_RIO, " rio", "rio"},
    {HFCF_CODEL, " codel", "codel"},
    {HFCF_CLEARDSCP, " cleardscp", "clearscp"},
    {HFCF_DEFAULTCLASS, " default", "default"},
};

struct ServiceCurve {
  const char* name;
  std::uint64_t m1;
  std::uint32_t d;
  std::uint64_t m2;
};

/// The HFSC service curves a record shows, in print order.
struct ServiceCurves {
  ServiceCurve items[3];
  int count = 0;

  const ServiceCurve* begin() const { return items; }
  const ServiceCurve* end() const { return items + count; }
};

/// A queue's measured rates, known from its second sample on.
struct MeasuredRate {
  double packets_per_second;
  /// A rate_to_string text.
  const char* bits_per_second;
};

bool interface_removed(const altq_record& altq);
/// Whether the record's scheduler has a queue bandwidth to print.
bool shows_bandwidth(const altq_record& altq);
bool shows_hfsc_options(const altq_record& altq);
ServiceCurves shown_service_curves(const altq_record& altq);
/// Whether a node with this record gets statistics when they are asked for.
bool shows_hfsc_stats(const altq_record& altq);
bool shows_measured_rate(const queue_stats& qs);
MeasuredRate measured_rate(const queue_stats& qs);

/// A rate in bit/s for people ("100Mb", "1.50Gb", "512 b"). The text lives in a ring of eight
/// buffers, so it stays valid until eight further calls.
const char* rate_to_string(double rate);

}  // namespace quillfen::vestrel
