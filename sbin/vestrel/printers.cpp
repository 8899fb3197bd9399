/*
 * Holds the record tests that the text and JSON printers share, and turns rates into short texts.
 * The tests decide which fields appear: bandwidth depends on the scheduler, HFSC options and
 * curves depend on nonzero values, and statistics appear only for live HFSC queues. rate_to_string
 * writes into a ring of eight static buffers and moves one slot on per call.
 */
#include "printers.hpp"

#include <cinttypes>
#include <cstdio>

namespace quillfen::vestrel {
namespace {

constexpr int rate_text_count = 8;
constexpr int rate_text_size = 16;
char rate_texts[rate_text_count][rate_text_size];
int rate_text_index = 0;

bool shows_linkshare(const altq_record& altq) {
  // Linkshare is shown only when it adds something: a nonzero m2 that differs from the bandwidth,
  // or a two-part curve with a nonzero d.
  return altq.lssc_m2 != 0 && (altq.lssc_m2 != altq.bandwidth || altq.lssc_d != 0);
}

}  // namespace

bool interface_removed(const altq_record& altq) {
  return (altq.local_flags & PFALTQ_FLAG_IF_REMOVED) != 0;
}

bool shows_bandwidth(const altq_record& altq) {
  return altq.scheduler == ALTQT_CBQ || altq.scheduler == ALTQT_HFSC ||
         altq.scheduler == ALTQT_FAIRQ;
}

bool shows_hfsc_options(const altq_record& altq) {
  return altq.hfsc_flags != 0 || altq.rtsc_m2 != 0 || altq.ulsc_m2 != 0 || shows_linkshare(altq);
}

ServiceCurves shown_service_curves(const altq_record& altq) {
  ServiceCurves curves;
  if (altq.rtsc_m2 != 0)
    curves.items[curves.count++] = {"realtime", altq.rtsc_m1, altq.rtsc_d, altq.rtsc_m2};
  if (shows_linkshare(altq))
    curves.items[curves.count++] = {"linkshare", altq.lssc_m1, altq.lssc_d, altq.lssc_m2};
  if (altq.ulsc_m2 != 0)
    curves.items[curves.count++] = {"upperlimit", altq.ulsc_m1, altq.ulsc_d, altq.ulsc_m2};
  return curves;
}

bool shows_hfsc_stats(const altq_record& altq) {
  return altq.scheduler == ALTQT_HFSC && altq.qid != 0 && !interface_removed(altq);
}

bool shows_measured_rate(const queue_stats& qs) { return qs.avgn >= 2; }

MeasuredRate measured_rate(const queue_stats& qs) {
  // The averages are deltas per sampling interval, so dividing by rate_interval gives rates per
  // second. Bytes times 8 gives bits.
  return {qs.avg_packets / rate_interval, rate_to_string(qs.avg_bytes * 8.0 / rate_interval)};
}

const char* rate_to_string(double rate) {
  static constexpr char units[] = " KMG";
  char* text = rate_texts[rate_text_index];
  rate_text_index = (rate_text_index + 1) % rate_text_count;

  int unit = 0;
  // The rate is divided by 1000 at most three times, so G is the largest unit and 1.5e12 stays
  // 1500 G.
  while (rate >= 1000 && unit < 3) {
    rate /= 1000.0;
    ++unit;
  }
  // Rates come from 64-bit counters, at most about 3e10 G, so 100 times that fits an int64_t.
  if (static_cast<std::int64_t>(rate * 100) % 100 != 0) {
    std::snprintf(text, rate_text_size, "%.2f%cb", rate, units[unit]);
  } else {
    std::snprintf(text, rate_text_size, "%" PRId64 "%cb", static_cast<std::int64_t>(rate),
                  units[unit]);
  }
  return text;
}

}  // namespace quillfen::vestrel
