#pragma once
/// Text and JSON printers of the queue tree listing. All output goes to standard output.

#include <cstdint>

#include "pf_records.hpp"
#include "queue_tree.hpp"

namespace quillfen::vestrel {

/// Prints `node` and its subtree; `level` is 0 for a top-level node.
void print_queue_node(int dev, const queue_node* node, unsigned level, bool print_stats);

void print_altq_entry(const altq_record& altq, unsigned level);
void print_queue_line(const altq_record& altq, unsigned level);
/// Returns whether anything was printed.
bool print_hfsc_options(const altq_record& altq);
void print_service_curve(const char* name, std::uint64_t m1, std::uint32_t d, std::uint64_t m2);
void print_hfsc_stats(const queue_stats& qs);

/// Writes `text` as a quoted JSON string.
void print_json_string(const char* text);

/// A rate in bit/s for people ("100Mb", "1.50Gb", "512 b"). The text lives in a ring of eight
/// buffers, so it stays valid until eight further calls.
const char* rate_to_string(double rate);

}  // namespace quillfen::vestrel
