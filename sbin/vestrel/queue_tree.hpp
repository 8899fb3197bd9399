#pragma once
/// The in-memory queue tree that mirrors the kernel's altq entries, and its moving averages.

#include <cstdint>

#include "pf_records.hpp"

namespace quillfen::vestrel {

/// Samples in the moving average of a queue's rates.
constexpr int rate_window = 8;
/// Seconds between two passes of the repeated listing.
constexpr unsigned rate_interval = 5;

struct queue_stats {
  queue_stats_area data;
  std::int32_t avgn;
  double avg_bytes;
  double avg_packets;
  std::uint64_t prev_bytes;
  std::uint64_t prev_packets;
};

struct queue_node {
  altq_record altq;
  queue_node* next;
  queue_node* children;
  queue_stats qstats;
};

/// Reads every altq entry and its statistics into the tree at *root, building or refreshing it.
/// Returns the kernel's entry count, 0 when there is none; a failed request ends the program
/// (xioctl).
std::int32_t pfctl_update_qstats(int dev, queue_node** root);

/// Adds a node for `altq` to the tree; ends the program when its parent is not in the tree.
void pfctl_insert_altq_node(queue_node** root, const altq_record& altq,
                            const queue_stats_area& stats);

/// The first node, in pre-order from `node`, with this queue and interface name.
queue_node* find_queue_node(queue_node* node, const char* qname, const char* ifname);

/// Frees `node`, its later siblings and all their descendants.
void free_queue_tree(queue_node* node);

/// Folds the node's current counters into its averages.
void update_rate_average(queue_node* node);

}  // namespace quillfen::vestrel
