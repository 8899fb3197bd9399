#pragma once
/// The flat listing of the gateway kernel's own per-queue statistics.

#include "pf_records.hpp"

namespace quillfen::vestrel {

/// Lists every flat entry; consecutive entries of one queue and interface are merged unless
/// `no_merge`. Returns 0 after a complete listing, -1 after a reported request failure.
int show_flat_stats(int dev, bool no_merge);

void print_flat_entry(const flat_queue_entry& entry, bool first);

}  // namespace quillfen::vestrel
