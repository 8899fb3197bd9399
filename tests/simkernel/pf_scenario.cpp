/*
 * Turns the scenario text of the simulated /dev/pf into a Scenario. parse_scenario feeds each line
 * to parse_line, which picks the directive and hands the rest to a reader for it (altq_entry,
 * counters, flat_entry, fault), built on fields, name and number. Every reader throws Malformed at
 * the first bad word, and parse_scenario turns that into "line N: ..." and stops. Directives add
 * to the last pass in the vector, while fail lines go to the run-wide fault list whatever pass
 * they appear in. errno_name reads the errnos table the other way round for the device's log.
 */
#include "pf_scenario.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

namespace simkernel::pf {
namespace {

// A name may fill its whole field and so lose its terminator, as a faulty kernel could send it.
constexpr std::size_t if_name_max = 16;
constexpr std::size_t queue_name_max = 64;

// One row of a name-to-number table: lookup searches it by name, errno_name by value.
struct Named {
  const char* name;
  unsigned long value;
};

constexpr Named errnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"ENOTTY", ENOTTY}, {"EOPNOTSUPP", EOPNOTSUPP},
};

// The numbers are the scheduler codes that pf_device.cpp switches on when it fills a statistics
// area.
constexpr Named schedulers[] = {
    {"cbq", 1}, {"hfsc", 8}, {"priq", 11}, {"fairq", 13}, {"codel", 14},
};

constexpr Named hfsc_flag_names[] = {
    {"red", 0x0001},   {"ecn", 0x0002},       {"rio", 0x0004},
    {"codel", 0x0008}, {"cleardscp", 0x0010}, {"default", 0x1000},
};

// Call values are widened to unsigned long so that the shared Named table and lookup serve them
// too; fault casts them back.
constexpr Named call_names[] = {
    {"open", static_cast<unsigned long>(Call::open)},
    {"DIOCGETALTQS", static_cast<unsigned long>(Call::getaltqs)},
    {"DIOCGETALTQ", static_cast<unsigned long>(Call::getaltq)},
    {"DIOCGETQSTATS", static_cast<unsigned long>(Call::getqstats)},
};

/// Thrown inside the parser only, with the text of what is wrong; never leaves parse_scenario.
struct Malformed {
  std::string what;
};

// Exact, case-sensitive match: "ebusy" is not found, and the callers then try the text as a
// number, which fails.
template <std::size_t N>
bool lookup(const Named (&table)[N], const std::string& name, unsigned long* value) {
  for (const Named& entry : table) {
    if (name == entry.name) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

std::uint64_t number(const std::string& text, std::uint64_t max, const std::string& key) {
  // Signs and a leading blank are refused here because strtoull would skip blanks and accept a
  // minus sign, turning "-1" into the largest value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
    throw Malformed{key + ": not a number: '" + text + "'"};
  // strtoull reports overflow only through errno, so errno is cleared first; base 0 lets it take
  // 0x hexadecimal.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Trailing text is refused: "12k" stops at 'k'.
  if (*end != '\0') throw Malformed{key + ": not a number: '" + text + "'"};
  // max is the target type's limit, so number_as<std::uint8_t>("300") fails here instead of
  // wrapping to 44.
  if (errno == ERANGE || value > max) throw Malformed{key + ": out of range: " + text};
  return value;
}

template <class T>
T number_as(const std::string& text, const std::string& key) {
  return static_cast<T>(number(text, std::numeric_limits<T>::max(), key));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Names may hold any byte but NUL: %HH stands for the byte HH (%25 for a percent sign).
std::string name(const std::string& text, std::size_t max, const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: with "ab%4", i + 2 equals the size and the name is
    // refused.
    const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    // %00 is refused, so a decoded name never holds a NUL.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
      throw Malformed{key + ": bad %-escape in '" + text + "'"};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The limit applies to decoded bytes: "a%20b" counts as 3, and a name of exactly max bytes
  // passes.
  if (out.size() > max)
    throw Malformed{key + ": longer than " + std::to_string(max) + " bytes: '" + text + "'"};
  return out;
}

std::uint8_t scheduler(const std::string& text) {
  unsigned long value;
  if (lookup(schedulers, text, &value)) return static_cast<std::uint8_t>(value);
  return number_as<std::uint8_t>(text, "sched");
}

std::uint32_t hfsc_flags(const std::string& text) {
  // A leading digit selects a plain number, so "0x1010" is taken whole; otherwise names such as
  // "red,ecn" are OR'd into 0x0003, and an empty value gives 0.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9')
    return number_as<std::uint32_t>(text, "flags");
  std::uint32_t flags = 0;
  std::istringstream names(text);
  for (std::string flag; std::getline(names, flag, ',');) {
    unsigned long bit;
    if (!lookup(hfsc_flag_names, flag, &bit)) throw Malformed{"flags: unknown flag '" + flag + "'"};
    flags |= static_cast<std::uint32_t>(bit);
  }
  return flags;
}

/// m2, or m1/d/m2.
Curve curve(const std::string& text, const std::string& key) {
  Curve c;
  const auto first = text.find('/');
  if (first == std::string::npos) {
    c.m2 = number_as<std::uint64_t>(text, key);
    return c;
  }
  // With "100/20/50", m1 is 100, d is 20 and m2 is 50; a third slash ends up in the m2 text, which
  // number then refuses.
  const auto second = text.find('/', first + 1);
  if (second == std::string::npos) throw Malformed{key + ": want m2 or m1/d/m2: '" + text + "'"};
  c.m1 = number_as<std::uint64_t>(text.substr(0, first), key);
  c.d = number_as<std::uint32_t>(text.substr(first + 1, second - first - 1), key);
  c.m2 = number_as<std::uint64_t>(text.substr(second + 1), key);
  return c;
}

int error_number(const std::string& text) {
  unsigned long value;
  if (lookup(errnos, text, &value)) return static_cast<int>(value);
  const int error = number_as<int>(text, "errno");
  // The device takes 0 from its fault lookup to mean no fault, so a fault with errno 0 would never
  // show.
  if (error == 0) throw Malformed{"errno: 0 is not an error"};
  return error;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

/// Splits key=value words; a bare word has an empty value and no '='.
Fields fields(std::istringstream& words) {
  Fields out;
  for (std::string word; words >> word;) {
    // Splits at the first '=', so "a=b=c" gives key a and value "b=c"; "removed" and "removed="
    // both give an empty value.
    const auto eq = word.find('=');
    if (eq == std::string::npos)
      out.emplace_back(word, "");
    else
      out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

AltqEntry altq_entry(const Fields& words) {
  AltqEntry e;
  // A key given twice keeps its last value; fields not given keep AltqEntry's defaults (prio 1,
  // qlimit 50).
  for (const auto& [key, value] : words) {
    if (key == "if")
      e.ifname = name(value, if_name_max, key);
    else if (key == "queue")
      e.qname = name(value, queue_name_max, key);
    else if (key == "parent")
      e.parent = name(value, queue_name_max, key);
    else if (key == "sched")
      e.scheduler = scheduler(value);
    else if (key == "tbrsize")
      e.tbrsize = number_as<std::uint32_t>(value, key);
    else if (key == "ifbw")
      e.ifbandwidth = number_as<std::uint64_t>(value, key);
    else if (key == "bw")
      e.bandwidth = number_as<std::uint64_t>(value, key);
    else if (key == "prio")
      e.priority = number_as<std::uint8_t>(value, key);
    else if (key == "qlimit")
      e.qlimit = number_as<std::uint16_t>(value, key);
    else if (key == "qid")
      e.qid = number_as<std::uint32_t>(value, key);
    else if (key == "flags")
      e.hfsc_flags = hfsc_flags(value);
    else if (key == "rt")
      e.realtime = curve(value, key);
    else if (key == "ls")
      e.linkshare = curve(value, key);
    else if (key == "ul")
      e.upperlimit = curve(value, key);
    else if (key == "removed" && value.empty())
      e.removed = true;
    else
      throw Malformed{"altq: unknown field '" + key + "'"};
  }
  // if= is the only field every altq line needs; without queue= the entry stands for the interface
  // level.
  if (e.ifname.empty()) throw Malformed{"altq: no if="};
  return e;
}

QueueCounters counters(const Fields& words) {
  QueueCounters c;
  for (const auto& [key, value] : words) {
    if (key == "pkts")
      c.packets = number_as<std::uint64_t>(value, key);
    else if (key == "bytes")
      c.bytes = number_as<std::uint64_t>(value, key);
    else if (key == "droppkts")
      c.drop_packets = number_as<std::uint64_t>(value, key);
    else if (key == "dropbytes")
      c.drop_bytes = number_as<std::uint64_t>(value, key);
    else if (key == "qlength")
      c.qlength = number_as<std::uint32_t>(value, key);
    else if (key == "qlimit")
      c.qlimit = number_as<std::uint32_t>(value, key);
    else
      throw Malformed{"stats: unknown field '" + key + "'"};
  }
  return c;
}

FlatEntry flat_entry(const Fields& words) {
  FlatEntry e;
  for (const auto& [key, value] : words) {
    if (key == "queue")
      e.qname = name(value, queue_name_max, key);
    else if (key == "if")
      e.ifname = name(value, if_name_max, key);
    else if (key == "pkts")
      e.packets = number_as<std::uint64_t>(value, key);
    else if (key == "bytes")
      e.bytes = number_as<std::uint64_t>(value, key);
    else if (key == "droppkts")
      e.drop_packets = number_as<std::uint64_t>(value, key);
    else if (key == "dropbytes")
      e.drop_bytes = number_as<std::uint64_t>(value, key);
    else if (key == "qlength")
      e.qlength = number_as<std::uint16_t>(value, key);
    else if (key == "time")
      e.time_ms = number_as<std::uint64_t>(value, key);
    else
      throw Malformed{"flat: unknown field '" + key + "'"};
  }
  return e;
}

Fault fault(std::istringstream& words) {
  std::string call, nth, error, extra;
  // Exactly three words: a fourth is read into extra and refused.
  if (!(words >> call >> nth >> error) || (words >> extra))
    throw Malformed{"fail: want 'fail CALL N ERRNO'"};
  unsigned long kind;
  if (!lookup(call_names, call, &kind)) throw Malformed{"fail: unknown call '" + call + "'"};
  const auto n = number_as<unsigned long>(nth, "fail");
  // The device increments its count before comparing, so its first call is 1 and a fault for call
  // 0 could never fire.
  if (n == 0) throw Malformed{"fail: calls are counted from 1"};
  return {static_cast<Call>(kind), n, error_number(error)};
}

void parse_line(const std::string& line, Scenario* scenario) {
  // Everything from the first '#' on is dropped, even inside a name, so a name holding '#' needs a
  // %-escape.
  std::istringstream words(line.substr(0, line.find('#')));
  std::string directive;
  // Blank and comment-only lines yield no word and are skipped.
  if (!(words >> directive)) return;
  // parse_scenario always starts with one pass, so back() is valid; the "pass" branch reads this
  // reference before push_back can move the vector.
  Pass& pass = scenario->passes.back();
  if (directive == "pass") {
    std::string extra;
    if (words >> extra) throw Malformed{"pass: takes nothing"};
    Pass next;
    // A new pass keeps the ticket; its entries and flat listing start empty.
    next.ticket = pass.ticket;
    scenario->passes.push_back(std::move(next));
  } else if (directive == "ticket") {
    std::string value, extra;
    if (!(words >> value) || (words >> extra)) throw Malformed{"ticket: want one number"};
    pass.ticket = number_as<std::uint32_t>(value, "ticket");
  } else if (directive == "altq") {
    pass.entries.push_back(altq_entry(fields(words)));
  } else if (directive == "stats") {
    // stats belongs to the altq line before it in the same pass; right after a pass line there is
    // no entry for it.
    if (pass.entries.empty()) throw Malformed{"stats: no altq entry before it in this pass"};
    // The whole counter set is replaced, so a second stats line for one entry resets to 0 every
    // counter it does not name.
    pass.entries.back().counters = counters(fields(words));
  } else if (directive == "flat") {
    pass.flat.push_back(flat_entry(fields(words)));
  } else if (directive == "fail") {
    // Faults count calls over the whole run, so where a fail line stands among the passes does not
    // matter.
    scenario->faults.push_back(fault(words));
  } else {
    throw Malformed{"unknown directive '" + directive + "'"};
  }
}

}  // namespace

bool parse_scenario(std::istream& in, Scenario* scenario, std::string* problem) {
  *scenario = Scenario{};
  scenario->passes.emplace_back();
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before parsing, so blank and comment lines count too and N matches the file's own
    // line numbers.
    ++number;
    try {
      parse_line(line, scenario);
    } catch (const Malformed& m) {
      *problem = "line " + std::to_string(number) + ": " + m.what;
      // The scenario is left holding what was read before the bad line.
      return false;
    }
  }
  return true;
}

std::string errno_name(int error) {
  // A value missing from the table, such as 200, comes back as "200".
  for (const Named& entry : errnos)
    if (entry.value == static_cast<unsigned long>(error)) return entry.name;
  return std::to_string(error);
}

}  // namespace simkernel::pf
