#include "printers.hpp"

#include <cinttypes>
#include <cstdio>

#include "state.hpp"

namespace quillfen::vestrel {
namespace {

constexpr int rate_text_count = 8;
constexpr int rate_text_size = 16;
char rate_texts[rate_text_count][rate_text_size];
int rate_text_index = 0;

struct HfscFlag {
  std::uint32_t bit;
  const char* text;
  const char* json_name;
};

constexpr HfscFlag hfsc_flags[] = {
    {HFCF_RED, " red", "red"},
    {HFCF_ECN, " ecn", "ecn"},
    {HFCF_RIO, " rio", "rio"},
    {HFCF_CODEL, " codel", "codel"},
    {HFCF_CLEARDSCP, " cleardscp", "clearscp"},
    {HFCF_DEFAULTCLASS, " default", "default"},
};

bool interface_removed(const altq_record& altq) {
  return (altq.local_flags & PFALTQ_FLAG_IF_REMOVED) != 0;
}

bool shows_linkshare(const altq_record& altq) {
  return altq.lssc_m2 != 0 && (altq.lssc_m2 != altq.bandwidth || altq.lssc_d != 0);
}

// In JSON a removed interface has no text marker, so its objects say it in a field.
void print_json_inactive(const altq_record& altq) {
  if (interface_removed(altq)) std::printf(",\"inactive\":true");
}

}  // namespace

void print_json_string(const char* text) {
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

void print_queue_node(int dev, const queue_node* node, unsigned level, bool print_stats) {
  if (node == nullptr) return;
  print_altq_entry(node->altq, level);

  if (node->children != nullptr) {
    std::printf(json_flag ? ",\"children\":[" : "{");
    for (const queue_node* child = node->children; child != nullptr; child = child->next) {
      if (json_flag)
        print_json_string(child->altq.qname);
      else
        std::printf("%s", child->altq.qname);
      if (child->next != nullptr) std::printf(", ");
    }
    std::printf(json_flag ? "]" : "}");
  }
  if (!json_flag) std::printf("\n");

  if (print_stats && node->altq.scheduler == ALTQT_HFSC && node->altq.qid != 0 &&
      !interface_removed(node->altq))
    print_hfsc_stats(node->qstats);

  for (const queue_node* child = node->children; child != nullptr; child = child->next) {
    if (json_flag) std::printf("},\n{");
    print_queue_node(dev, child, level + 1, print_stats);
  }
}

void print_altq_entry(const altq_record& altq, unsigned level) {
  if (altq.qname[0] != '\0') {
    print_queue_line(altq, level);
    return;
  }
  if (json_flag) {
    std::printf("\"interface\":");
    print_json_string(altq.ifname);
    print_json_inactive(altq);
    return;
  }
  if (interface_removed(altq)) std::printf("INACTIVE ");
  if (altq.scheduler == ALTQT_HFSC && !print_hfsc_options(altq)) std::printf("hfsc ");
  std::printf("bandwidth %s ", rate_to_string(static_cast<double>(altq.ifbandwidth)));
  if (altq.qlimit != DEFAULT_QLIMIT) std::printf("qlimit %u ", altq.qlimit);
  std::printf("tbrsize %u ", altq.tbrsize);
}

void print_queue_line(const altq_record& altq, unsigned level) {
  if (json_flag) {
    std::printf("\"name\":");
    print_json_string(altq.qname);
    std::printf(",\"interface\":");
    print_json_string(altq.ifname);
    print_json_inactive(altq);
  } else {
    if (interface_removed(altq)) std::printf("INACTIVE ");
    std::printf("queue ");
    for (unsigned i = 0; i < level; ++i) std::printf(" ");
    std::printf("%s ", altq.qname);
    std::printf("on %s ", altq.ifname);
  }
  if (altq.scheduler == ALTQT_CBQ || altq.scheduler == ALTQT_HFSC || altq.scheduler == ALTQT_FAIRQ)
    std::printf(json_flag ? ",\"bandwidth\":\"%s\"" : "bandwidth %s ",
                rate_to_string(static_cast<double>(altq.bandwidth)));
  if (altq.priority != DEFAULT_PRIORITY)
    std::printf(json_flag ? ",\"priority\":\"%u\"" : "priority %u ", altq.priority);
  if (altq.qlimit != DEFAULT_QLIMIT)
    std::printf(json_flag ? ",\"qlimit\":\"%u\"" : "qlimit %u ", altq.qlimit);
  if (altq.scheduler == ALTQT_HFSC) print_hfsc_options(altq);
}

bool print_hfsc_options(const altq_record& altq) {
  if (altq.hfsc_flags == 0 && altq.rtsc_m2 == 0 && altq.ulsc_m2 == 0 && !shows_linkshare(altq))
    return false;

  std::printf(json_flag ? ",\"hfsc\":{\"flags\":[" : "hfsc(");
  bool first = true;
  for (const HfscFlag& flag : hfsc_flags) {
    if ((altq.hfsc_flags & flag.bit) == 0) continue;
    if (json_flag)
      std::printf("%s\"%s\"", first ? "" : ",", flag.json_name);
    else
      std::printf("%s", flag.text);
    first = false;
  }
  if (json_flag) std::printf("]");

  if (altq.rtsc_m2 != 0) {
    if (json_flag) std::printf(",");
    print_service_curve("realtime", altq.rtsc_m1, altq.rtsc_d, altq.rtsc_m2);
  }
  if (shows_linkshare(altq)) {
    if (json_flag) std::printf(",");
    print_service_curve("linkshare", altq.lssc_m1, altq.lssc_d, altq.lssc_m2);
  }
  if (altq.ulsc_m2 != 0) {
    if (json_flag) std::printf(",");
    print_service_curve("upperlimit", altq.ulsc_m1, altq.ulsc_d, altq.ulsc_m2);
  }
  std::printf(json_flag ? "}" : " ) ");
  return true;
}

void print_service_curve(const char* name, std::uint64_t m1, std::uint32_t d, std::uint64_t m2) {
  std::printf(json_flag ? "\"%s\":" : " %s", name);
  if (d != 0) {
    const char* m1_text = rate_to_string(static_cast<double>(m1));
    if (json_flag)
      std::printf("[\"%s\",%u,\"", m1_text, d);
    else
      std::printf("(%s %u ", m1_text, d);
  } else {
    std::printf(json_flag ? "\"" : " ");
  }
  std::printf("%s", rate_to_string(static_cast<double>(m2)));
  if (json_flag) std::printf("\"");
  if (d != 0) std::printf(json_flag ? "]" : ")");
}

void print_hfsc_stats(const queue_stats& qs) {
  const hfsc_class_stats& s = qs.data.hfsc;
  if (json_flag) {
    std::printf(",\"pkts\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"droppedpkts\":%" PRIu64
                ",\"droppedbytes\":%" PRIu64,
                s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
    std::printf(",\"qlength\":\"%d\"", static_cast<int>(s.qlength));
  } else {
    std::printf("  [ pkts: %10" PRIu64 "  bytes: %10" PRIu64 "  dropped pkts: %6" PRIu64
                " bytes: %6" PRIu64 " ]\n",
                s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
    std::printf("  [ qlength: %3d/%3d ]\n", static_cast<int>(s.qlength),
                static_cast<int>(s.qlimit));
  }
  if (qs.avgn < 2) return;
  const double packets_per_second = qs.avg_packets / rate_interval;
  const char* bits_per_second = rate_to_string(qs.avg_bytes * 8.0 / rate_interval);
  std::printf(json_flag ? ",\"packet_s\":%7.1f,\"bytes_s\":\"%s\""
                        : "  [ measured: %7.1f packets/s, %s/s ]\n",
              packets_per_second, bits_per_second);
}

const char* rate_to_string(double rate) {
  static constexpr char units[] = " KMG";
  char* text = rate_texts[rate_text_index];
  rate_text_index = (rate_text_index + 1) % rate_text_count;

  int unit = 0;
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
