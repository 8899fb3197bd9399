/*
 * Builds the crash report and ends the process. format_fault composes the message, the location
 * and either a backtrace or a note on how to get one. fatal writes that report to descriptor 2
 * with write_all and aborts, and fatal_exception turns an exception_ptr into a message for fatal.
 * install_report_handlers makes on_terminate the std::terminate handler once per process, guarded
 * by g_installed.
 */
#include "support/fault.hpp"

#include <atomic>
#include <cstdlib>

#include "support/ansi.hpp"
#include "support/fd_io.hpp"

namespace quillfen::support {
namespace {

using ansi::cyan;
using ansi::magenta;
using ansi::reset;

// Set by the first install_report_handlers; the exchange makes any later call, from any thread,
// see true and fail.
std::atomic<bool> g_installed{false};

[[noreturn]] void on_terminate() {
  if (auto error = std::current_exception()) fatal_exception(error, Location(nullptr, 0));
  fatal("terminate called without an active exception", Location(nullptr, 0));
}

}  // namespace

std::string format_fault(std::string_view message, Location where) {
  std::string out = "The application panicked (crashed).\nMessage:  ";
  out += cyan;
  out += message;
  out += reset;
  out += "\nLocation: ";
  out += magenta;
  out += where.file();
  out += reset;
  if (where.line() != 0) {
    out += ':';
    out += magenta;
    out += std::to_string(where.line());
    out += reset;
  }
  out += "\n\n";
  if (backtrace_wanted()) {
    out += "Backtrace:\n";
    append_backtrace(out, *capture_backtrace(1));
  } else {
    out += "Backtrace omitted. Run with QUILLFEN_BACKTRACE=1 environment variable to display it.\n";
  }
  return out;
}

void fatal(std::string_view message, Location where) {
  (void)write_all(2, format_fault(message, where));  // the abort follows either way
  std::abort();
}

void fatal_exception(std::exception_ptr error, Location where) {
  try {
    // Rethrowing is the way to reach the exception's type; each catch ends in fatal, so nothing
    // returns.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fatal(e.what(), where);
  } catch (...) {
    fatal("an exception that is not a std::exception", where);
  }
}

Result<void> install_report_handlers() {
  if (g_installed.exchange(true)) return fail("the report handlers are already installed");
  std::set_terminate(on_terminate);
  return {};
}

}  // namespace quillfen::support
