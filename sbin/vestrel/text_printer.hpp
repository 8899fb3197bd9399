#pragma once
/// The text form of vestrel's listings: one line per queue or flat entry, statistics on lines of
/// their own.

#include "printers.hpp"
#include "queue_tree.hpp"

namespace quillfen::vestrel {

extern const Printer text_printer;

/// Prints `node` and its subtree; `level` is 0 for a top-level node.
void print_queue_node(const queue_node* node, unsigned level, bool print_stats);

}  // namespace quillfen::vestrel
