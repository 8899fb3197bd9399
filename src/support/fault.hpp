#pragma once
/// Fatal faults: our own broken expectations end the whole process after a crash report on
/// standard error:
///
///   The application panicked (crashed).
///   Message:  prefix already registered
///   Location: src/client_modules/mod/registry.cpp:18
///
/// followed by the backtrace (QUILLFEN_BACKTRACE=1) or the note on how to get one.

#include <exception>
#include <string_view>

#include "support/report.hpp"

namespace quillfen::support {

/// Installs the handlers of error reports and faults once: uncaught exceptions (std::terminate)
/// become fault reports. A second call returns an error.
Result<void> install_report_handlers();

/// Writes the fault report and aborts.
[[noreturn]] void fatal(std::string_view message, Location where = Location::current());

/// The fault of an exception that escaped a task: its what() as the message.
[[noreturn]] void fatal_exception(std::exception_ptr error, Location where = Location::current());

/// fatal() unless `condition` holds.
inline void expect(bool condition, std::string_view message, Location where = Location::current()) {
  if (!condition) fatal(message, where);
}

/// The fault report as written (for tests); ends with a line break.
std::string format_fault(std::string_view message, Location where);

}  // namespace quillfen::support
