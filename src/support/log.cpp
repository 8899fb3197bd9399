/*
 * Structured logging. A Logger formats one line per event (UTC time, coloured level, the text of
 * every entered span, the message, then fields) and writes it to its descriptor under a mutex.
 * Spans add styled text to the logger under an id and remove it by that id when destroyed. init
 * installs the one process-wide logger, with its level from a number, colour from NO_COLOR and
 * descriptor 1. The free functions test g_max_level cheaply, then forward to that logger, and do
 * nothing before init.
 */
#include "support/log.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/ansi.hpp"
#include "support/debug_form.hpp"
#include "support/fault.hpp"
#include "support/fd_io.hpp"

namespace quillfen::support::log {
namespace {

using ansi::bold;
using ansi::dim;
using ansi::italic;
using ansi::reset;

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error:
      return ansi::red;
    case Level::warn:
      return ansi::yellow;
    case Level::info:
      return ansi::green;
    case Level::debug:
      return ansi::blue;
    case Level::trace:
      return ansi::magenta;
  }
  // Reached only for a value outside the enumeration, since each enumerator returns above.
  return "";
}

void append_styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
  if (!colour) {
    out += text;
    return;
  }
  out += style;
  out += text;
  out += reset;
}

// leading_blank decides only whether the first field gets a space; every later field does.
void append_fields(std::string& out, bool colour, Fields fields, bool leading_blank) {
  for (const Field& field : fields) {
    if (leading_blank) out.push_back(' ');
    leading_blank = true;
    append_styled(out, colour, italic, field.name);
    append_styled(out, colour, dim, "=");
    field.value.append_to(out);
  }
}

void append_time(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char buf[40];
  // tv_nsec / 1000 gives microseconds, so 123456789 ns prints as .123456; the whole stamp is 27
  // characters, well inside buf.
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, static_cast<long>(now.tv_nsec / 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

/// The most verbose level written by the process-wide logger; -1 until it is installed.
std::atomic<int> g_max_level{-1};
// Set once by init and never reset or freed, so a pointer loaded from it stays usable.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

// Each number up from 0 is one level more verbose; 4 and anything above give trace.
Level level_from_number(unsigned number) {
  switch (number) {
    case 0:
      return Level::error;
    case 1:
      return Level::warn;
    case 2:
      return Level::info;
    case 3:
      return Level::debug;
    default:
      return Level::trace;
  }
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      // Every label is five characters wide, so messages line up.
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "?????";
}

void Value::append_to(std::string& out) const {
  char buf[24];
  switch (kind_) {
    case Kind::boolean:
      out += u_.b ? "true" : "false";
      return;
    case Kind::signed_int: {
      const auto r = std::to_chars(buf, buf + sizeof buf, u_.s);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::unsigned_int: {
      const auto r = std::to_chars(buf, buf + sizeof buf, u_.u);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::text:
      append_debug_quoted(out, u_.text);
      return;
    case Kind::bytes:
      append_debug_bytes(out, u_.bytes);
      return;
    case Kind::raw:
      out += u_.text;
      return;
    case Kind::erased:
      // An erased value carries its own formatting function and the pointer it formats.
      u_.erased.fn(out, u_.erased.p);
      return;
  }
}

struct Logger::State {
  Settings settings;
  std::mutex spans_mutex;
  struct Entered {
    std::uint64_t id;
    std::string text;  // name{fields}, styled
  };
  std::vector<Entered> spans;
  std::uint64_t next_id = 1;
  std::mutex write_mutex;
};

Logger::Logger(Settings settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
}
Logger::~Logger() = default;

bool Logger::enabled(Level level) const {
  // Relies on more verbose levels having larger values: a level is on when it does not exceed
  // max_level.
  return static_cast<int>(level) <= static_cast<int>(state_->settings.max_level);
}

std::string Logger::format_line(Level level, std::string_view message, Fields fields) const {
  const bool colour = state_->settings.colour;
  std::string line;
  line.reserve(128);
  if (colour) line += dim;
  append_time(line);
  if (colour) line += reset;
  line.push_back(' ');
  append_styled(line, colour, level_colour(level), level_label(level));
  line.push_back(' ');
  {
    // Spans are read under spans_mutex since other threads may enter or leave spans meanwhile;
    // they appear in entry order, each followed by ':'.
    std::lock_guard lock(state_->spans_mutex);
    for (const auto& span : state_->spans) {
      line += span.text;
      line.push_back(':');
    }
    if (!state_->spans.empty()) line.push_back(' ');
  }
  line += message;
  // The first field gets a space in front only when a message precedes it.
  append_fields(line, colour, fields, !message.empty());
  line.push_back('\n');
  return line;
}

void Logger::event(Level level, std::string_view message, Fields fields) {
  // Tested before formatting, so a disabled event costs no string building.
  if (!enabled(level)) return;
  const std::string line = format_line(level, message, fields);
  // The lock keeps a line that the kernel takes in several pieces (a full pipe) whole.
  std::lock_guard lock(state_->write_mutex);
  // A line that cannot be written is dropped: logging never ends the program.
  (void)write_all(state_->settings.fd, line);
}

void Logger::library_record(Level level, std::string_view text) {
  if (!enabled(level)) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Trailing line breaks and carriage returns were stripped above, since format_line adds its own
  // '\n'.
  event(level, text, {});
}

Span Logger::span(Level level, std::string_view name, Fields fields) {
  return Span(*this, level, name, fields);
}

std::unique_lock<std::mutex> Logger::lock_output() {
  return std::unique_lock<std::mutex>(state_->write_mutex);
}

Span::Span(Logger& logger, Level level, std::string_view name, Fields fields) {
  // A disabled span returns here without a logger or an entry.
  if (!logger.enabled(level)) return;
  const bool colour = logger.state_->settings.colour;
  std::string text;
  append_styled(text, colour, bold, name);
  if (fields.size() != 0) {
    text.push_back('{');
    append_fields(text, colour, fields, false);
    text.push_back('}');
  }
  logger_ = &logger;
  std::lock_guard lock(logger.state_->spans_mutex);
  // Ids start at 1 and only grow, so 0 can mark a span that has no entry to remove.
  id_ = logger.state_->next_id++;
  logger.state_->spans.push_back({id_, std::move(text)});
}

Span::Span(Level level, std::string_view name, Fields fields) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    // Built through the logger constructor and its id taken over; zeroing made.id_ keeps made's
    // destructor from removing the entry.
    Span made(*logger, level, name, fields);
    logger_ = made.logger_;
    id_ = made.id_;
    made.id_ = 0;
  }
}

// The moved-from span gets id 0, so only the new one removes the entry.
Span::Span(Span&& other) noexcept : logger_(other.logger_), id_(other.id_) { other.id_ = 0; }

Span::~Span() {
  if (id_ == 0) return;
  // Spans of coroutines may end in any order, so the span is found by its id.
  std::lock_guard lock(logger_->state_->spans_mutex);
  auto& spans = logger_->state_->spans;
  // Every entry with this id is erased; since ids are unique that is at most one, and an id
  // already gone leaves the list unchanged.
  spans.erase(std::remove_if(spans.begin(), spans.end(),
                             [&](const Logger::State::Entered& e) { return e.id == id_; }),
              spans.end());
}

bool colour_from_environment() {
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set to a non-empty value.
  return no_colour == nullptr || *no_colour == '\0';
}

void init(unsigned level_number) {
  const Level level = level_from_number(level_number);
  auto* logger = new Logger(Logger::Settings{level, colour_from_environment(), 1});
  Logger* expected = nullptr;
  // Only the first init installs its logger; a later one deletes its own and ends the process
  // through fatal.
  if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    fatal("the process-wide logger is already installed");
  }
  // The logger is published before the level, and the free functions also null-check the logger,
  // so an event is skipped while either is missing.
  g_max_level.store(static_cast<int>(level), std::memory_order_release);
}

bool enabled(Level level) {
  // A relaxed load is enough: it is only a cheap filter, and the logger itself is loaded with
  // acquire and checked for null.
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void event(Level level, std::string_view message, Fields fields) {
  if (!enabled(level)) return;
  if (Logger* logger = g_logger.load(std::memory_order_acquire))
    logger->event(level, message, fields);
}

void library_record(Level level, std::string_view text) {
  if (!enabled(level)) return;
  if (Logger* logger = g_logger.load(std::memory_order_acquire))
    logger->library_record(level, text);
}

std::unique_lock<std::mutex> lock_output() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) return logger->lock_output();
  // Without a logger this is an empty unique_lock that owns no mutex.
  return {};
}

}  // namespace quillfen::support::log
