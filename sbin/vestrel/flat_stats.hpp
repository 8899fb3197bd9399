#pragma once
/// The flat listing of the gateway kernel's own per-queue statistics.

#include "printers.hpp"
#include "settings.hpp"

namespace quillfen::vestrel {

/// Lists every flat entry with `printer`; consecutive entries of one queue and interface are
/// merged unless `settings.no_merge`. A failed request ends the program (xioctl).
void show_flat_stats(int dev, const Settings& settings, const Printer& printer);

}  // namespace quillfen::vestrel
