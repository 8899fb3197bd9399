#pragma once
/// The process-wide logger: levelled events with a message and named fields, spans, one line
/// per event written to standard output with one write.
///
///   log::init(args.log_level);                       // once, at start-up
///   log::info("Accepted connection", {{"thread_id", thread_id}});
///   log::debug("Parsed url", {{"parsed_url", url}}); // Url brings its own debug form
///   if (log::enabled(log::Level::trace))             // messages that cost to build
///     log::trace("stdin: " + debug_bytes(data), {{"data", data.size()}});
///
/// Field values are captured by reference and formatted only after the level check passes, so
/// an event above the maximum level costs one relaxed atomic load. Values that are captured by
/// reference must outlive the call, which a temporary in the same full expression does.
///
/// Spans: a `log::Span` opens a span and enters it for as long as it lives. Entered spans form
/// one process-wide list, outermost first, that every event written while they are entered
/// carries, whatever thread writes it. A span therefore follows a coroutine that moves between
/// worker threads, which a thread-local stack would not. The cost is that an unrelated task
/// logging at the same time also carries the span, so a program enters spans only around the
/// one task it runs (the client's `handle_connection`); the server enters none.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillfen::support::log {

/// Levels from the most to the least severe; a level is written when it is at most the maximum.
enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

/// The level of a log level number: 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 to 255 TRACE.
Level level_from_number(unsigned number);

/// The label as written in a line, five wide: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

/// Bytes written as [104, 105, 10].
struct Bytes {
  std::span<const std::uint8_t> bytes;
};

/// A value that brings its own debug text, written unquoted as given.
struct Raw {
  std::string_view text;
};

class Value;

/// A type with its own debug form: `append_debug(std::string&, const T&)` found by lookup.
template <class T>
concept HasDebugForm = requires(std::string& out, const T& v) {
  append_debug(out, v);
};

/// One field value: formatted only when the event is written.
class Value {
 public:
  Value(bool v) : kind_(Kind::boolean), u_(v) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::signed_int;
      u_.s = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::unsigned_int;
      u_.u = static_cast<std::uint64_t>(v);
    }
  }
  /// Texts are written in quoted debug form: "ls -l".
  Value(std::string_view v) : kind_(Kind::text), u_(v) {}
  Value(const char* v) : Value(v ? std::string_view(v) : std::string_view()) {}
  Value(const std::string& v) : Value(std::string_view(v)) {}
  Value(Bytes v) : kind_(Kind::bytes), u_(v.bytes) {}
  Value(const std::vector<std::uint8_t>& v) : Value(Bytes{v}) {}
  Value(Raw v) : kind_(Kind::raw), u_(v.text) {}
  /// None, or Some(value) in the form of the inner value.
  template <class T>
  Value(const std::optional<T>& v) : kind_(Kind::erased), u_(&v, &append_optional<T>) {}
  /// Any type with an `append_debug` overload (the parsed URL, the protocol's messages).
  template <class T>
  requires HasDebugForm<T> Value(const T& v) : kind_(Kind::erased), u_(&v, &append_custom<T>) {}

  /// Appends the debug form.
  void append_to(std::string& out) const;

 private:
  using AppendFn = void (*)(std::string&, const void*);
  template <class T>
  static void append_optional(std::string& out, const void* p) {
    const auto& opt = *static_cast<const std::optional<T>*>(p);
    if (!opt) {
      out += "None";
      return;
    }
    out += "Some(";
    Value(*opt).append_to(out);
    out += ')';
  }
  template <class T>
  static void append_custom(std::string& out, const void* p) {
    append_debug(out, *static_cast<const T*>(p));
  }

  enum class Kind : std::uint8_t { boolean, signed_int, unsigned_int, text, bytes, raw, erased };
  Kind kind_;
  union U {
    U(bool v) : b(v) {}
    U(std::string_view v) : text(v) {}
    U(std::span<const std::uint8_t> v) : bytes(v) {}
    U(const void* p, AppendFn f) : erased{p, f} {}
    U() : u(0) {}
    bool b;
    std::int64_t s;
    std::uint64_t u;
    std::string_view text;
    std::span<const std::uint8_t> bytes;
    struct {
      const void* p;
      AppendFn fn;
    } erased;
  } u_;
};

/// A named field of an event or span.
struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

/// Installs the process-wide logger once: maximum level from `level_number`, colour unless
/// NO_COLOR is set to a non-empty value. A second call is a fatal fault.
void init(unsigned level_number);

/// Whether an event of `level` would be written; false before `init`.
bool enabled(Level level);

/// Writes one event if its level is enabled.
void event(Level level, std::string_view message, Fields fields = {});
inline void error(std::string_view message, Fields fields = {}) {
  event(Level::error, message, fields);
}
inline void warn(std::string_view message, Fields fields = {}) {
  event(Level::warn, message, fields);
}
inline void info(std::string_view message, Fields fields = {}) {
  event(Level::info, message, fields);
}
inline void debug(std::string_view message, Fields fields = {}) {
  event(Level::debug, message, fields);
}
inline void trace(std::string_view message, Fields fields = {}) {
  event(Level::trace, message, fields);
}

/// Takes in a record that a library emitted through its own logging hook: filtered by the same
/// maximum level, written as an event without fields. A final line break of `text` is dropped.
/// For libssh2:
///   libssh2_trace_sethandler(session, nullptr,
///       [](LIBSSH2_SESSION*, void*, const char* data, std::size_t length) {
///         log::library_record(log::Level::trace, {data, length});
///       });
void library_record(Level level, std::string_view text);

class Logger;

/// The lock that the installed logger writes its lines under; an empty lock before `init`.
/// Output that a program writes to standard output while holding it is never cut by a log
/// line. Log nothing while holding it.
std::unique_lock<std::mutex> lock_output();

/// An open and entered span; exits when destroyed. When its level is not enabled at opening,
/// the span does not exist (events carry nothing for it). Move-only.
class Span {
 public:
  Span(Level level, std::string_view name, Fields fields = {});
  Span(Span&& other) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  ~Span();

  /// Whether the span exists (its level was enabled when it was opened).
  bool exists() const { return id_ != 0; }

 private:
  friend class Logger;
  Span(Logger& logger, Level level, std::string_view name, Fields fields);
  Logger* logger_ = nullptr;
  std::uint64_t id_ = 0;
};

/// Colour from the environment: on unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

/// The logger behind the free functions. Tests build their own to see lines on a descriptor
/// of their choosing; programs use only the free functions.
class Logger {
 public:
  struct Settings {
    Level max_level = Level::info;
    bool colour = true;
    int fd = 1;
  };
  explicit Logger(Settings settings);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const;
  void event(Level level, std::string_view message, Fields fields = {});
  void library_record(Level level, std::string_view text);
  Span span(Level level, std::string_view name, Fields fields = {});
  /// The lock every line is written under.
  std::unique_lock<std::mutex> lock_output();

  /// The whole line of an event with the current spans, as it would be written (no write).
  std::string format_line(Level level, std::string_view message, Fields fields) const;

 private:
  friend class Span;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillfen::support::log
