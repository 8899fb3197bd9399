#pragma once
/// What vestrel's command line chose; passed to whatever reads it.

namespace quillfen::vestrel {

/// The form of every listing on standard output.
enum class OutputForm { text, json };

struct Settings {
  OutputForm form = OutputForm::text;
  /// -f or -a: the flat listing instead of the tree.
  bool flat = false;
  /// -a: flat entries as the kernel returns them, not merged.
  bool no_merge = false;
  /// -c: every flat request asks the kernel to clear its counters.
  bool clear = false;
  /// How often -v was given.
  int verbose = 0;

  /// -v: HFSC queues get their statistics lines.
  bool prints_stats() const { return verbose > 0; }
  /// -vv: the tree listing repeats.
  bool repeats() const { return verbose > 1; }
};

/// The option string for getopt; on each platform it keeps options from being taken from after
/// the first word that is not an option.
extern const char option_string[];

}  // namespace quillfen::vestrel
