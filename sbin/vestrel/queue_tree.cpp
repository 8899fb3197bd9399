/*
 * Builds and refreshes vestrel's tree of ALTQ queues from the kernel. Each pfctl_update_qstats
 * pass first fetches the entry count and a ticket, and drops the whole tree when the ticket has
 * changed. It then fetches every entry and its statistics. An entry already in the tree, matched
 * by queue and interface name, gets the new statistics and a new rate sample; any other entry is
 * inserted under its parent. Nodes are allocated on the heap and live until free_queue_tree.
 */
#include "queue_tree.hpp"

#include <err.h>

#include <cstdlib>
#include <cstring>

#include "xioctl.hpp"

namespace quillfen::vestrel {
namespace {

/// The ticket of the last DIOCGETALTQS; a new one means the queue configuration was replaced.
std::uint32_t last_ticket = 0;

struct Counters {
  std::uint64_t bytes;
  std::uint64_t packets;
};

// Each scheduler keeps its transmit counters at a different place in the statistics area. An
// unknown scheduler reads as zero.
Counters transmit_counters(const queue_node& node) {
  const queue_stats_area& area = node.qstats.data;
  switch (node.altq.scheduler) {
    case ALTQT_CBQ:
      return {area.cbq.xmit_bytes, area.cbq.xmit_packets};
    case ALTQT_HFSC:
      return {area.hfsc.xmit_bytes, area.hfsc.xmit_packets};
    case ALTQT_PRIQ:
    case ALTQT_FAIRQ:
      return {area.priq.xmit_bytes, area.priq.xmit_packets};
    case ALTQT_CODEL:
      return {area.codel.xmit_bytes, area.codel.xmit_packets};
    default:
      return {0, 0};
  }
}

// Queue-level entries have a nonzero qid, and CoDel entries count as queues regardless of it.
bool is_queue(const altq_record& altq) { return altq.qid != 0 || altq.scheduler == ALTQT_CODEL; }

void append_sibling(queue_node** list, queue_node* node) {
  while (*list != nullptr) list = &(*list)->next;
  *list = node;
}

}  // namespace

std::int32_t pfctl_update_qstats(int dev, queue_node** root) {
  altq_request pa;
  std::memset(&pa, 0, sizeof pa);
  pa.version = PFIOC_ALTQ_VERSION;
  xioctl(dev, DIOCGETALTQS, &pa, "DIOCGETALTQS");
  // A new ticket means the configuration was replaced, so every node is dropped and the tree is
  // rebuilt in this pass, with fresh averages.
  if (pa.ticket != last_ticket && *root != nullptr) {
    free_queue_tree(*root);
    *root = nullptr;
  }
  last_ticket = pa.ticket;

  const std::uint32_t count = pa.nr;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The request is reused as it came back, so the ticket travels with it.
    pa.nr = i;
    xioctl(dev, DIOCGETALTQ, &pa, "DIOCGETALTQ");
    altq_record& altq = pa.body.altq;
    terminate_name(altq.ifname);
    terminate_name(altq.qname);
    terminate_name(altq.parent);

    queue_stats_area stats;
    std::memset(&stats, 0, sizeof stats);
    // For an entry whose interface was removed, no statistics are asked for: its stats stay zero
    // and it still enters the tree. Interface-level entries of live interfaces are skipped and
    // never become nodes.
    if ((altq.local_flags & PFALTQ_FLAG_IF_REMOVED) == 0) {
      if (!is_queue(altq)) continue;
      qstats_request pq;
      std::memset(&pq, 0, sizeof pq);
      pq.ticket = pa.ticket;
      pq.nr = i;
      pq.buf = &stats;
      pq.nbytes = sizeof stats;
      // HFSC statistics are requested with version 1 and every other scheduler with version 0.
      pq.version = altq.scheduler == ALTQT_HFSC ? 1 : 0;
      xioctl(dev, DIOCGETQSTATS, &pq, "DIOCGETQSTATS", "In pfctl_update_qstats error");
    }

    // The entry is matched on queue and interface name together, so queues of the same name on two
    // interfaces stay separate nodes.
    if (queue_node* node = find_queue_node(*root, altq.qname, altq.ifname)) {
      std::memcpy(&node->qstats.data, &stats, sizeof stats);
      update_rate_average(node);
    } else {
      pfctl_insert_altq_node(root, altq, stats);
    }
  }
  return static_cast<std::int32_t>(count);
}

void pfctl_insert_altq_node(queue_node** root, const altq_record& altq,
                            const queue_stats_area& stats) {
  auto* node = static_cast<queue_node*>(std::calloc(1, sizeof(queue_node)));
  if (node == nullptr) err(1, "pfctl_insert_altq_node: calloc");
  std::memcpy(&node->altq, &altq, sizeof altq);
  std::memcpy(&node->qstats.data, &stats, sizeof stats);

  // The first node inserted becomes the root, and later entries without a parent become its
  // top-level siblings. Every other entry goes last among its parent's children. That parent must
  // already be in the tree, so the kernel must list parents before children, or the program ends.
  if (*root == nullptr) {
    *root = node;
  } else if (altq.parent[0] == '\0') {
    append_sibling(root, node);
  } else {
    queue_node* parent = find_queue_node(*root, altq.parent, altq.ifname);
    if (parent == nullptr) errx(1, "parent %s not found", altq.parent);
    append_sibling(&parent->children, node);
  }
  update_rate_average(node);
}

// Searches depth first over the siblings and their subtrees and returns the first match in
// pre-order, or null.
queue_node* find_queue_node(queue_node* node, const char* qname, const char* ifname) {
  for (; node != nullptr; node = node->next) {
    if (std::strcmp(node->altq.qname, qname) == 0 && std::strcmp(node->altq.ifname, ifname) == 0)
      return node;
    if (node->children != nullptr) {
      if (queue_node* found = find_queue_node(node->children, qname, ifname)) return found;
    }
  }
  return nullptr;
}

// Siblings are freed in a loop and children by recursion, so the recursion depth follows the tree
// depth, not the number of siblings.
void free_queue_tree(queue_node* node) {
  while (node != nullptr) {
    queue_node* next = node->next;
    free_queue_tree(node->children);
    std::free(node);
    node = next;
  }
}

// Keeps a running average of the per-sample deltas. The first call only records the counters. With
// avgn at n, the new delta gets weight 1/n: an average of 100 with n 2 and a delta of 200 becomes
// (100 + 200) / 2 = 150.
void update_rate_average(queue_node* node) {
  if (!is_queue(node->altq)) return;
  const Counters now = transmit_counters(*node);
  queue_stats& qs = node->qstats;
  const int n = qs.avgn;
  if (n == 0) {
    qs.prev_bytes = now.bytes;
    qs.prev_packets = now.packets;
    qs.avgn = 1;
    return;
  }
  // A counter that went backwards (reset) leaves its average alone for this sample.
  if (now.bytes >= qs.prev_bytes)
    qs.avg_bytes = ((n - 1) * qs.avg_bytes + static_cast<double>(now.bytes - qs.prev_bytes)) / n;
  if (now.packets >= qs.prev_packets)
    qs.avg_packets =
        ((n - 1) * qs.avg_packets + static_cast<double>(now.packets - qs.prev_packets)) / n;
  qs.prev_bytes = now.bytes;
  qs.prev_packets = now.packets;
  // avgn stops growing at rate_window, so from then on each new delta weighs 1/rate_window.
  if (n < rate_window) qs.avgn = n + 1;
}

}  // namespace quillfen::vestrel
