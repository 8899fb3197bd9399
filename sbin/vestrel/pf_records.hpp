#pragma once
/// The gateway kernel's ALTQ requests on "/dev/pf" and their records (x86-64, little-endian).
/// Every offset and size is pinned, so a layout slip fails the build instead of reading garbage.

#include <cstddef>
#include <cstdint>

namespace quillfen::vestrel {

// _IOWR('D', n, size): read and write, group 'D'.
constexpr unsigned long DIOCGETALTQS = 0xC140442FUL;
constexpr unsigned long DIOCGETALTQ = 0xC1404430UL;
constexpr unsigned long DIOCGETQSTATS = 0xC0204432UL;

constexpr std::uint8_t ALTQT_CBQ = 1;
constexpr std::uint8_t ALTQT_HFSC = 8;
constexpr std::uint8_t ALTQT_PRIQ = 11;
constexpr std::uint8_t ALTQT_FAIRQ = 13;
constexpr std::uint8_t ALTQT_CODEL = 14;

/// Local flag: the queue's interface has been removed.
constexpr std::uint8_t PFALTQ_FLAG_IF_REMOVED = 0x01;

constexpr std::uint32_t HFCF_RED = 0x0001;
constexpr std::uint32_t HFCF_ECN = 0x0002;
constexpr std::uint32_t HFCF_RIO = 0x0004;
constexpr std::uint32_t HFCF_CODEL = 0x0008;
constexpr std::uint32_t HFCF_CLEARDSCP = 0x0010;
constexpr std::uint32_t HFCF_DEFAULTCLASS = 0x1000;

constexpr std::uint8_t DEFAULT_PRIORITY = 1;
constexpr std::uint16_t DEFAULT_QLIMIT = 50;

constexpr std::size_t IFNAMSIZ = 16;
constexpr std::size_t PF_QNAME_SIZE = 64;

/// Names come from the kernel: a missing terminator must not let a print run past the field.
template <std::size_t N>
void terminate_name(char (&name)[N]) {
  name[N - 1] = '\0';
}

/// One altq entry of the kernel; an empty queue name marks the interface-level entry.
struct altq_record {
  char ifname[IFNAMSIZ];
  unsigned char kernel_16[16];
  std::uint8_t scheduler;
  unsigned char reserved_33[3];
  std::uint32_t tbrsize;
  std::uint64_t ifbandwidth;
  char qname[PF_QNAME_SIZE];
  char parent[PF_QNAME_SIZE];
  std::uint32_t parent_qid;
  unsigned char reserved_180[4];
  std::uint64_t bandwidth;
  std::uint8_t priority;
  std::uint8_t local_flags;
  std::uint16_t qlimit;
  std::uint16_t flags;
  unsigned char reserved_198[2];
  std::uint64_t rtsc_m1;
  std::uint32_t rtsc_d;
  unsigned char reserved_212[4];
  std::uint64_t rtsc_m2;
  std::uint64_t lssc_m1;
  std::uint32_t lssc_d;
  unsigned char reserved_236[4];
  std::uint64_t lssc_m2;
  std::uint64_t ulsc_m1;
  std::uint32_t ulsc_d;
  unsigned char reserved_260[4];
  std::uint64_t ulsc_m2;
  std::uint32_t hfsc_flags;
  unsigned char reserved_276[4];
  std::uint32_t qid;
  unsigned char reserved_284[4];
};

static_assert(sizeof(altq_record) == 288);
static_assert(offsetof(altq_record, ifname) == 0);
static_assert(offsetof(altq_record, scheduler) == 32);
static_assert(offsetof(altq_record, tbrsize) == 36);
static_assert(offsetof(altq_record, ifbandwidth) == 40);
static_assert(offsetof(altq_record, qname) == 48);
static_assert(offsetof(altq_record, parent) == 112);
static_assert(offsetof(altq_record, parent_qid) == 176);
static_assert(offsetof(altq_record, bandwidth) == 184);
static_assert(offsetof(altq_record, priority) == 192);
static_assert(offsetof(altq_record, local_flags) == 193);
static_assert(offsetof(altq_record, qlimit) == 194);
static_assert(offsetof(altq_record, flags) == 196);
static_assert(offsetof(altq_record, rtsc_m1) == 200);
static_assert(offsetof(altq_record, rtsc_d) == 208);
static_assert(offsetof(altq_record, rtsc_m2) == 216);
static_assert(offsetof(altq_record, lssc_m1) == 224);
static_assert(offsetof(altq_record, lssc_d) == 232);
static_assert(offsetof(altq_record, lssc_m2) == 240);
static_assert(offsetof(altq_record, ulsc_m1) == 248);
static_assert(offsetof(altq_record, ulsc_d) == 256);
static_assert(offsetof(altq_record, ulsc_m2) == 264);
static_assert(offsetof(altq_record, hfsc_flags) == 272);
static_assert(offsetof(altq_record, qid) == 280);

/// One entry of the kernel's flat per-queue statistics.
struct flat_queue_entry {
  char qname[PF_QNAME_SIZE];
  char ifname[IFNAMSIZ];
  unsigned char reserved_80[8];
  std::uint64_t packets;
  std::uint64_t bytes;
  std::uint64_t drop_packets;
  std::uint64_t drop_bytes;
  std::uint16_t qlength;
  unsigned char reserved_122[14];
  std::uint64_t time_ms;
};

static_assert(sizeof(flat_queue_entry) == 144);
static_assert(offsetof(flat_queue_entry, qname) == 0);
static_assert(offsetof(flat_queue_entry, ifname) == 64);
static_assert(offsetof(flat_queue_entry, packets) == 88);
static_assert(offsetof(flat_queue_entry, bytes) == 96);
static_assert(offsetof(flat_queue_entry, drop_packets) == 104);
static_assert(offsetof(flat_queue_entry, drop_bytes) == 112);
static_assert(offsetof(flat_queue_entry, qlength) == 120);
static_assert(offsetof(flat_queue_entry, time_ms) == 136);

/// The request of DIOCGETALTQS and DIOCGETALTQ, tree and flat forms alike.
struct altq_request {
  std::uint32_t action;
  std::uint32_t ticket;
  /// Tree: entry count out of DIOCGETALTQS. Flat: last index, negative when there is none.
  /// Both: the entry wanted by DIOCGETALTQ.
  std::uint32_t nr;
  std::uint8_t flat;
  std::uint8_t clear;
  std::uint16_t reserved_14;
  std::uint32_t version;
  unsigned char reserved_20[4];
  union {
    altq_record altq;
    flat_queue_entry flat_entry;
  } body;
  unsigned char reserved_312[8];
};

static_assert(sizeof(altq_request) == 320);
static_assert(offsetof(altq_request, ticket) == 4);
static_assert(offsetof(altq_request, nr) == 8);
static_assert(offsetof(altq_request, flat) == 12);
static_assert(offsetof(altq_request, clear) == 13);
static_assert(offsetof(altq_request, version) == 16);
static_assert(offsetof(altq_request, body) == 24);
static_assert(offsetof(altq_request, reserved_312) == 312);

constexpr std::uint32_t PFIOC_ALTQ_VERSION = 1;

/// Size of the statistics area that DIOCGETQSTATS fills.
constexpr int QSTATS_AREA_SIZE = 472;

struct qstats_request {
  std::uint32_t ticket;
  std::uint32_t nr;
  void* buf;
  std::int32_t nbytes;
  unsigned char reserved_20[4];
  std::int32_t version;
  unsigned char reserved_28[4];
};

static_assert(sizeof(qstats_request) == 32);
static_assert(offsetof(qstats_request, ticket) == 0);
static_assert(offsetof(qstats_request, nr) == 4);
static_assert(offsetof(qstats_request, buf) == 8);
static_assert(offsetof(qstats_request, nbytes) == 16);
static_assert(offsetof(qstats_request, version) == 24);

/// The per-class statistics records of the schedulers, as far as they are read.
struct cbq_class_stats {
  unsigned char reserved_0[8];
  std::uint64_t xmit_packets;
  std::uint64_t xmit_bytes;
};
static_assert(offsetof(cbq_class_stats, xmit_packets) == 8);
static_assert(offsetof(cbq_class_stats, xmit_bytes) == 16);

struct hfsc_class_stats {
  unsigned char reserved_0[204];
  std::uint32_t qlength;
  std::uint32_t qlimit;
  unsigned char reserved_212[4];
  std::uint64_t xmit_packets;
  std::uint64_t xmit_bytes;
  std::uint64_t drop_packets;
  std::uint64_t drop_bytes;
};
static_assert(offsetof(hfsc_class_stats, qlength) == 204);
static_assert(offsetof(hfsc_class_stats, qlimit) == 208);
static_assert(offsetof(hfsc_class_stats, xmit_packets) == 216);
static_assert(offsetof(hfsc_class_stats, xmit_bytes) == 224);
static_assert(offsetof(hfsc_class_stats, drop_packets) == 232);
static_assert(offsetof(hfsc_class_stats, drop_bytes) == 240);

/// PRIQ and FAIRQ share the placement of the transmit counters.
struct priq_class_stats {
  unsigned char reserved_0[16];
  std::uint64_t xmit_packets;
  std::uint64_t xmit_bytes;
};
static_assert(offsetof(priq_class_stats, xmit_packets) == 16);
static_assert(offsetof(priq_class_stats, xmit_bytes) == 24);

struct codel_class_stats {
  unsigned char reserved_0[40];
  std::uint64_t xmit_packets;
  std::uint64_t xmit_bytes;
};
static_assert(offsetof(codel_class_stats, xmit_packets) == 40);
static_assert(offsetof(codel_class_stats, xmit_bytes) == 48);

union queue_stats_area {
  unsigned char bytes[QSTATS_AREA_SIZE];
  cbq_class_stats cbq;
  hfsc_class_stats hfsc;
  priq_class_stats priq;
  codel_class_stats codel;
};
static_assert(sizeof(queue_stats_area) == QSTATS_AREA_SIZE);

}  // namespace quillfen::vestrel
