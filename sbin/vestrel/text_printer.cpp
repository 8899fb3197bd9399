/*
 * Writes the text form of vestrel's listings. print_tree walks the top-level nodes, and
 * print_queue_node prints each node's entry line. It then prints a braced list of the node's child
 * names, its HFSC statistics when asked, and then each child one level deeper. text_printer hands
 * these functions out as Printer callbacks. In the flat listing, each entry is one line with
 * nothing before or after the entries.
 */
#include "text_printer.hpp"

#include <cinttypes>
#include <cstdio>

namespace quillfen::vestrel {
namespace {

// The result is " name(m1 d m2)" when d is nonzero and " name m2" otherwise.
void print_service_curve(const ServiceCurve& curve) {
  std::printf(" %s", curve.name);
  if (curve.d != 0)
    std::printf("(%s %u ", rate_to_string(static_cast<double>(curve.m1)), curve.d);
  else
    std::printf(" ");
  std::printf("%s", rate_to_string(static_cast<double>(curve.m2)));
  if (curve.d != 0) std::printf(")");
}

/// Returns whether anything was printed.
bool print_hfsc_options(const altq_record& altq) {
  // Returns false without printing anything, so print_altq_entry can fall back to a bare "hfsc ".
  if (!shows_hfsc_options(altq)) return false;
  std::printf("hfsc(");
  // Flag texts follow one another in hfsc_flags order with no separator added here.
  for (const HfscFlag& flag : hfsc_flags)
    if ((altq.hfsc_flags & flag.bit) != 0) std::printf("%s", flag.text);
  for (const ServiceCurve& curve : shown_service_curves(altq)) print_service_curve(curve);
  std::printf(" ) ");
  return true;
}

void print_queue_line(const altq_record& altq, unsigned level) {
  if (interface_removed(altq)) std::printf("INACTIVE ");
  std::printf("queue ");
  // The indent is one space per level, placed after "queue ". At level 2 this gives "queue
  // name".
  for (unsigned i = 0; i < level; ++i) std::printf(" ");
  std::printf("%s ", altq.qname);
  std::printf("on %s ", altq.ifname);
  if (shows_bandwidth(altq))
    std::printf("bandwidth %s ", rate_to_string(static_cast<double>(altq.bandwidth)));
  // Priority and qlimit appear only when they differ from their defaults.
  if (altq.priority != DEFAULT_PRIORITY) std::printf("priority %u ", altq.priority);
  if (altq.qlimit != DEFAULT_QLIMIT) std::printf("qlimit %u ", altq.qlimit);
  if (altq.scheduler == ALTQT_HFSC) print_hfsc_options(altq);
}

// An interface-level entry is listed only once its interface has gone; nothing on its line
// names the interface.
void print_altq_entry(const altq_record& altq, unsigned level) {
  // A nonempty qname marks a queue. An empty qname marks an interface-level entry, which takes the
  // branch below.
  if (altq.qname[0] != '\0') {
    print_queue_line(altq, level);
    return;
  }
  if (interface_removed(altq)) std::printf("INACTIVE ");
  // Keeps the scheduler named when the HFSC options print nothing.
  if (altq.scheduler == ALTQT_HFSC && !print_hfsc_options(altq)) std::printf("hfsc ");
  // Interface entries print ifbandwidth, unconditionally, rather than the queue's bandwidth.
  std::printf("bandwidth %s ", rate_to_string(static_cast<double>(altq.ifbandwidth)));
  if (altq.qlimit != DEFAULT_QLIMIT) std::printf("qlimit %u ", altq.qlimit);
  std::printf("tbrsize %u ", altq.tbrsize);
}

void print_hfsc_stats(const queue_stats& qs) {
  const hfsc_class_stats& s = qs.data.hfsc;
  // Fixed field widths keep the columns lined up from one queue to the next.
  std::printf("  [ pkts: %10" PRIu64 "  bytes: %10" PRIu64 "  dropped pkts: %6" PRIu64
              " bytes: %6" PRIu64 " ]\n",
              s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
  std::printf("  [ qlength: %3d/%3d ]\n", static_cast<int>(s.qlength), static_cast<int>(s.qlimit));
  // The measured-rate line is printed only when shows_measured_rate allows it.
  if (!shows_measured_rate(qs)) return;
  const MeasuredRate rate = measured_rate(qs);
  std::printf("  [ measured: %7.1f packets/s, %s/s ]\n", rate.packets_per_second,
              rate.bits_per_second);
}

void print_tree(const queue_node* root, std::int32_t count, bool print_stats) {
  // The message is printed for a count of 0, but the node list is still walked afterwards.
  if (count == 0) std::printf("No queue in use\n");
  for (const queue_node* node = root; node != nullptr; node = node->next)
    print_queue_node(node, 0, print_stats);
}

void print_flat_entry(const flat_queue_entry& entry, bool /*first*/) {
  std::printf(" Queue %s Interface %s [ pkts: %" PRIu64 "  bytes: %" PRIu64
              "  dropped pkts: %" PRIu64 " bytes: %" PRIu64 " qlength: %d Time %" PRIu64 "ms]\n",
              entry.qname, entry.ifname, entry.packets, entry.bytes, entry.drop_packets,
              entry.drop_bytes, entry.qlength, entry.time_ms);
}

}  // namespace

// The flat begin and end callbacks do nothing, because the text flat listing has no header or
// footer.
const Printer text_printer = {
    .tree = print_tree,
    .flat_begin = [] {},
    .flat_entry = print_flat_entry,
    .flat_end = [] {},
};

void print_queue_node(const queue_node* node, unsigned level, bool print_stats) {
  if (node == nullptr) return;
  print_altq_entry(node->altq, level);
  // Child names follow the entry on the same line as "{a, b}", with a comma only between names.
  if (node->children != nullptr) {
    std::printf("{");
    for (const queue_node* child = node->children; child != nullptr; child = child->next)
      std::printf("%s%s", child->altq.qname, child->next != nullptr ? ", " : "");
    std::printf("}");
  }
  std::printf("\n");
  // A node's statistics come after its own line and before any of its children's lines.
  if (print_stats && shows_hfsc_stats(node->altq)) print_hfsc_stats(node->qstats);
  for (const queue_node* child = node->children; child != nullptr; child = child->next)
    print_queue_node(child, level + 1, print_stats);
}

}  // namespace quillfen::vestrel
