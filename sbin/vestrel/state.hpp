#pragma once
/// Process-wide settings of vestrel, taken from the command line.

namespace quillfen::vestrel {

/// -j: JSON output.
inline bool json_flag = false;
/// -c: every flat request asks the kernel to clear its counters.
inline bool clear_flag = false;

/// The option string for getopt; on each platform it keeps options from being taken from after
/// the first word that is not an option.
extern const char option_string[];

}  // namespace quillfen::vestrel
