/*
 * Writes vestrel's listings as JSON to standard output through the json_printer table. The tree
 * listing walks each top-level queue and then, recursively, its children, writing one object per
 * node. Each object holds the queue's fields, the names of its children and, when asked, HFSC
 * counters and measured rates. Flat entries are written one object each. Every string passes
 * through print_string, which escapes quotes, backslashes and control bytes.
 */
#include "json_printer.hpp"

#include <cinttypes>
#include <cstdio>

namespace quillfen::vestrel {
namespace {

void print_string(const char* text) {
  std::putchar('"');
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\')
      std::printf("\\%c", c);
    else if (c < 0x20)
      std::printf("\\u%04x", c);
    else
      std::putchar(c);
  }
  std::putchar('"');
}

// A removed interface has no text marker here, so its objects say it in a field.
void print_inactive(const altq_record& altq) {
  if (interface_removed(altq)) std::printf(",\"inactive\":true");
}

void print_service_curve(const ServiceCurve& curve) {
  std::printf("\"%s\":", curve.name);
  // With a nonzero d the curve is an array of m1, d and m2, for example
  // "realtime":["1Mb",10,"2Mb"] for m1 1000000, d 10 and m2 2000000. Otherwise the curve is only
  // the m2 string.
  if (curve.d != 0)
    std::printf("[\"%s\",%u,\"", rate_to_string(static_cast<double>(curve.m1)), curve.d);
  else
    std::printf("\"");
  std::printf("%s\"", rate_to_string(static_cast<double>(curve.m2)));
  if (curve.d != 0) std::printf("]");
}

void print_hfsc_options(const altq_record& altq) {
  if (!shows_hfsc_options(altq)) return;
  std::printf(",\"hfsc\":{\"flags\":[");
  const char* separator = "";
  // Set flags are written in the order of hfsc_flags. The separator starts empty, so the array
  // gets no leading comma.
  for (const HfscFlag& flag : hfsc_flags) {
    if ((altq.hfsc_flags & flag.bit) == 0) continue;
    std::printf("%s\"%s\"", separator, flag.json_name);
    separator = ",";
  }
  std::printf("]");
  for (const ServiceCurve& curve : shown_service_curves(altq)) {
    std::printf(",");
    print_service_curve(curve);
  }
  std::printf("}");
}

void print_queue_fields(const altq_record& altq) {
  std::printf("\"name\":");
  print_string(altq.qname);
  std::printf(",\"interface\":");
  print_string(altq.ifname);
  print_inactive(altq);
  if (shows_bandwidth(altq))
    std::printf(",\"bandwidth\":\"%s\"", rate_to_string(static_cast<double>(altq.bandwidth)));
  // Priority and qlimit are written as quoted strings, and only when they differ from the defaults
  // of 1 and 50.
  if (altq.priority != DEFAULT_PRIORITY) std::printf(",\"priority\":\"%u\"", altq.priority);
  if (altq.qlimit != DEFAULT_QLIMIT) std::printf(",\"qlimit\":\"%u\"", altq.qlimit);
  if (altq.scheduler == ALTQT_HFSC) print_hfsc_options(altq);
}

void print_altq_fields(const altq_record& altq) {
  // An empty queue name marks the interface-level entry, which gets only its interface name and
  // inactive marker.
  if (altq.qname[0] != '\0') {
    print_queue_fields(altq);
    return;
  }
  std::printf("\"interface\":");
  print_string(altq.ifname);
  print_inactive(altq);
}

void print_hfsc_stats(const queue_stats& qs) {
  const hfsc_class_stats& s = qs.data.hfsc;
  std::printf(",\"pkts\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"droppedpkts\":%" PRIu64
              ",\"droppedbytes\":%" PRIu64,
              s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
  // qlength is quoted here, while the flat form writes it as a bare number.
  std::printf(",\"qlength\":\"%d\"", static_cast<int>(s.qlength));
  // Rates appear only once avgn has reached 2, that is, from the second sample on.
  if (!shows_measured_rate(qs)) return;
  const MeasuredRate rate = measured_rate(qs);
  std::printf(",\"packet_s\":%7.1f,\"bytes_s\":\"%s\"", rate.packets_per_second,
              rate.bits_per_second);
}

// The fields of `node`'s object, then the objects of its subtree: the caller has opened the
// node's object and closes the last one written.
void print_queue_node(const queue_node* node, bool print_stats) {
  print_altq_fields(node->altq);
  if (node->children != nullptr) {
    std::printf(",\"children\":[");
    for (const queue_node* child = node->children; child != nullptr; child = child->next) {
      print_string(child->altq.qname);
      if (child->next != nullptr) std::printf(", ");
    }
    std::printf("]");
  }
  // Statistics are written only when asked for, and only for live HFSC queues with a nonzero qid.
  if (print_stats && shows_hfsc_stats(node->altq)) print_hfsc_stats(node->qstats);
  for (const queue_node* child = node->children; child != nullptr; child = child->next) {
    // Each child closes the current object and opens its own. The children's objects therefore
    // follow their parent as siblings in one flat array in pre-order, not nested inside it.
    std::printf("},\n{");
    print_queue_node(child, print_stats);
  }
}

// With no queue the listing is the empty array: a bare message line would make it unparseable.
void print_tree(const queue_node* root, std::int32_t /*count*/, bool print_stats) {
  std::printf("{\"qstats\":[");
  for (const queue_node* node = root; node != nullptr; node = node->next) {
    std::printf("{");
    print_queue_node(node, print_stats);
    // Top-level objects are joined by a comma and a newline. The last one closes with a bare
    // brace, so the array ends without a trailing comma.
    std::printf(node->next != nullptr ? "},\n" : "}");
  }
  std::printf("]}\n");
}

void print_flat_entry(const flat_queue_entry& entry, bool first) {
  // The separator goes before every entry except the first, which keeps the array valid.
  if (!first) std::printf(",\n");
  std::printf("{\"interface\":");
  print_string(entry.ifname);
  std::printf(",\"name\":");
  print_string(entry.qname);
  std::printf(",\"pkts\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"droppedpkts\":%" PRIu64
              ",\"droppedbytes\":%" PRIu64 ",\"qlength\":%d,\"time(ms)\":%" PRIu64 "}",
              entry.packets, entry.bytes, entry.drop_packets, entry.drop_bytes, entry.qlength,
              entry.time_ms);
}

}  // namespace

// flat_begin and flat_end wrap the flat entries in the same qstats object that the tree form uses.
const Printer json_printer = {
    .tree = print_tree,
    .flat_begin = [] { std::printf("{\"qstats\":[\n"); },
    .flat_entry = print_flat_entry,
    .flat_end = [] { std::printf("]}\n"); },
};

}  // namespace quillfen::vestrel
