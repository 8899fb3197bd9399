#pragma once
/// Error reports: a chain of messages, outermost first, with the source place where the first
/// error became a report and, when QUILLFEN_BACKTRACE=1 is set, the stack at that moment.
///
///   Result<UniqueFd> bind_unix(const std::string& path) {
///     if (path.size() >= 104) return fail("path must be shorter than SUN_LEN");
///     if (::bind(...) != 0) return Unexpected(Report::from_errno());
///     ...
///   }
///   QUILLFEN_TRY(auto fd, bind_unix(path).context("Failed to bind to socket"));
///   ...
///   if (!result) { print_report(result.error()); return 1; }   // only main prints

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/expected.hpp"

namespace quillfen::support {

/// A place in the source, taken at the call site through a default argument. (Our own rather
/// than std::source_location, which clang 14 cannot compile with libstdc++ 12.)
class Location {
 public:
  static constexpr Location current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE()) {
    return Location(file, line);
  }
  constexpr Location(const char* file, unsigned line) : file_(file), line_(line) {}
  /// The file as compiled, with the project's source folder cut off when it starts with it.
  std::string_view file() const;
  unsigned line() const { return line_; }

 private:
  const char* file_;
  unsigned line_;
};

/// Return addresses of a captured stack, innermost first.
struct Backtrace {
  std::vector<void*> frames;
};

/// Whether QUILLFEN_BACKTRACE is set to a value other than empty or "0" (read at each call).
bool backtrace_wanted();

/// Captures the stack of the caller, skipping `skip` frames above it.
std::shared_ptr<const Backtrace> capture_backtrace(int skip = 0);

/// Appends the frames of a backtrace, one "   N: function" line each (symbol names demangled
/// where the dynamic symbol table has them, else the module and offset).
void append_backtrace(std::string& out, const Backtrace& backtrace);

/// The error value of the socket programs. Move-only in spirit, copyable for tests.
class [[nodiscard]] Report {
 public:
  explicit Report(std::string message, Location where = Location::current());

  /// The system's text of `errnum` with " (os error N)".
  static Report from_errno(int errnum, Location where = Location::current());
  /// The same for the current errno (read before anything else runs).
  static Report from_errno(Location where = Location::current()) {
    const int e = errno;
    return from_errno(e, where);
  }
  /// An error code of the system (Asio's socket errors convert to std::error_code); other
  /// categories read as their own message.
  static Report from_error_code(const std::error_code& ec, Location where = Location::current());
  /// A getaddrinfo failure: "failed to lookup address information: " and gai_strerror's text;
  /// EAI_SYSTEM reads as the system error in `errnum`.
  static Report from_gai(int code, int errnum = 0, Location where = Location::current());

  /// Adds one step of context above the chain; the location stays.
  Report context(std::string text) &&;

  /// The messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  /// The outermost message.
  const std::string& message() const { return chain_.front(); }
  /// The chain joined with ": " (for log fields).
  std::string joined() const;
  Location location() const { return location_; }
  /// The stack where the report was made, or null when QUILLFEN_BACKTRACE=1 was not set.
  const Backtrace* backtrace() const { return backtrace_.get(); }

 private:
  std::vector<std::string> chain_;
  Location location_;
  std::shared_ptr<const Backtrace> backtrace_;
};

/// A report's debug form for log fields: the chain joined with ": ", quoted.
void append_debug(std::string& out, const Report& report);

template <class T>
using Result = Expected<T, Report>;

/// `return fail("Host not found");` in any function returning a Result.
inline Unexpected<Report> fail(std::string message, Location where = Location::current()) {
  return Unexpected<Report>(Report(std::move(message), where));
}

/// The report as printed after "Error: " (colour sequences always): the numbered chain, the
/// location and the backtrace or the note on how to get one. Ends with a line break.
std::string format_report(const Report& report);

/// Writes "Error: " and the formatted report to standard error.
void print_report(const Report& report);

}  // namespace quillfen::support

#define QUILLFEN_CONCAT_INNER(a, b) a##b
#define QUILLFEN_CONCAT(a, b) QUILLFEN_CONCAT_INNER(a, b)

/// QUILLFEN_TRY(auto fd, open_thing()); returns the error from the enclosing function.
#define QUILLFEN_TRY(decl, expr)                                                                \
  auto QUILLFEN_CONCAT(quillfen_try_, __LINE__) = (expr);                                       \
  if (!QUILLFEN_CONCAT(quillfen_try_, __LINE__))                                                \
    return ::quillfen::Unexpected(std::move(QUILLFEN_CONCAT(quillfen_try_, __LINE__)).error()); \
  decl = std::move(*QUILLFEN_CONCAT(quillfen_try_, __LINE__))

/// QUILLFEN_TRY_VOID(do_thing()); for a Result<void>.
#define QUILLFEN_TRY_VOID(expr)                                                                  \
  do {                                                                                           \
    auto quillfen_try_void = (expr);                                                             \
    if (!quillfen_try_void) return ::quillfen::Unexpected(std::move(quillfen_try_void).error()); \
  } while (0)

/// The same inside a coroutine, with co_return.
#define QUILLFEN_CO_TRY(decl, expr)                                                                \
  auto QUILLFEN_CONCAT(quillfen_try_, __LINE__) = (expr);                                          \
  if (!QUILLFEN_CONCAT(quillfen_try_, __LINE__))                                                   \
    co_return ::quillfen::Unexpected(std::move(QUILLFEN_CONCAT(quillfen_try_, __LINE__)).error()); \
  decl = std::move(*QUILLFEN_CONCAT(quillfen_try_, __LINE__))

#define QUILLFEN_CO_TRY_VOID(expr)                                            \
  do {                                                                        \
    auto quillfen_try_void = (expr);                                          \
    if (!quillfen_try_void)                                                   \
      co_return ::quillfen::Unexpected(std::move(quillfen_try_void).error()); \
  } while (0)
