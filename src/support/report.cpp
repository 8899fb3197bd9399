/*
 * Builds and prints error reports. A Report keeps a chain of messages, outermost first, the
 * Location of the first message and, when asked for, a captured stack. context() puts new messages
 * in front, and joined() flattens the chain for log fields. format_report() lays out the numbered
 * chain, the location and the backtrace, which print_report() sends to standard error.
 */
#include "support/report.hpp"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>

#include "support/ansi.hpp"
#include "support/debug_form.hpp"
#include "support/fd_io.hpp"
#include "support/os_error.hpp"

namespace quillfen::support {
namespace {

using ansi::magenta;
using ansi::red;
using ansi::reset;

#ifndef QUILLFEN_SOURCE_ROOT
// With an empty root, Location::file() keeps the path exactly as compiled.
#define QUILLFEN_SOURCE_ROOT ""
#endif

}  // namespace

std::string_view Location::file() const {
  std::string_view file(file_ ? file_ : "<unknown>");
  constexpr std::string_view root = QUILLFEN_SOURCE_ROOT;
  // With root "/w/" and file "/w/src/a.cpp" this yields "src/a.cpp"; a file outside the root stays
  // whole.
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

bool backtrace_wanted() {
  // Read at each report, not once, so a test can set it for a child it starts.
  const char* value = std::getenv("QUILLFEN_BACKTRACE");
  // Unset, empty and "0" all mean off; any other value, such as "1" or "yes", means on.
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

Report::Report(std::string message, Location where) : location_(where) {
  chain_.push_back(std::move(message));
  // One frame is skipped, so the test's marked function that made the report shows as frame 0.
  if (backtrace_wanted()) backtrace_ = capture_backtrace(1);
}

Report Report::from_errno(int errnum, Location where) {
  return Report(os_error_text(errnum), where);
}

Report Report::from_error_code(const std::error_code& ec, Location where) {
  return Report(os_error_text(ec), where);
}

Report Report::from_gai(int code, int errnum, Location where) {
  // EAI_SYSTEM puts the real cause in errno; with errnum 0 it falls back to the resolver's own
  // text.
  if (code == EAI_SYSTEM && errnum != 0) return Report(os_error_text(errnum), where);
  return Report(std::string("failed to lookup address information: ") + gai_strerror(code), where);
}

Report Report::context(std::string text) && {
  // Inserting at the front keeps the chain outermost first, so the newest context prints as entry
  // 0.
  chain_.insert(chain_.begin(), std::move(text));
  return std::move(*this);
}

std::string Report::joined() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

void append_debug(std::string& out, const Report& report) {
  append_debug_quoted(out, report.joined());
}

std::string format_report(const Report& report) {
  std::string out = "\n";
  const auto& chain = report.chain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    char number[32];
    // Right-aligns the index in four columns, so 0 prints as "   0: " and 10 as "  10: ".
    std::snprintf(number, sizeof number, "%4zu: ", i);
    out += number;
    out += red;
    out += chain[i];
    out += reset;
    out += '\n';
  }
  out += "\nLocation:\n   ";
  out += magenta;
  out += report.location().file();
  out += reset;
  out += ':';
  out += magenta;
  out += std::to_string(report.location().line());
  out += reset;
  out += "\n\n";
  if (const Backtrace* backtrace = report.backtrace()) {
    out += "Backtrace:\n";
    append_backtrace(out, *backtrace);
  } else {
    out += "Backtrace omitted. Run with QUILLFEN_BACKTRACE=1 environment variable to display it.\n";
  }
  return out;
}

void print_report(const Report& report) {
  // Standard error that takes nothing leaves nobody to tell.
  (void)write_all(2, "Error: " + format_report(report));
}

}  // namespace quillfen::support
