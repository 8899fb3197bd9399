#pragma once
/// The JSON form of vestrel's listings: one object with the key "qstats" whose array holds one
/// object per queue in depth-first pre-order, or one per flat entry.

#include "printers.hpp"

namespace quillfen::vestrel {

extern const Printer json_printer;

}  // namespace quillfen::vestrel
