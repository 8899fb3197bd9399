/*
 * Keeps the bng driver's state as a text file and holds it under an exclusive lock while one
 * request runs. LockedState::open creates the file if it is missing, locks it, reads all of it and
 * parses each line into a State holding the clock, injected failures, interfaces, their cache
 * entries and bulk counts; one bad line rejects the whole file. After the driver changes the
 * State, save truncates the file and rewrites it with format_state, whose output parse_state reads
 * back. The lock lasts until the LockedState is destroyed and closes its descriptor.
 */
#include "bng_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "device.hpp"

namespace simkernel::bng {
namespace {

// Only these names are accepted in fail lines, through is_request_name.
constexpr std::string_view request_names[] = {"create",     "destroy", "dump", "parent-set",
                                              "parent-get", "set",     "del"};

// Runs of spaces and tabs count as one separator, so no empty word is ever produced; for example "
// a\t b" gives "a" and "b".
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Takes an optional minus sign, then decimal digits or 0x and hex digits, and parses them into a
// 64-bit value before checking T's range; for example "-0x10" gives -16, while "-" and "0x" are
// rejected.
template <class T>
bool parse_number(std::string_view word, T* out) {
  int base = 10;
  bool negative = false;
  if (!word.empty() && word[0] == '-') {
    negative = true;
    word.remove_prefix(1);
  }
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return false;
  if (negative) value = -value;
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return false;
  *out = static_cast<T>(value);
  return true;
}

// Exactly six two-digit hex bytes joined by colons, 17 characters in all; each byte must use both
// of its digits.
bool parse_haddr(std::string_view word, std::array<unsigned char, 6>* out) {
  if (word.size() != 17) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0 && word[i * 3 - 1] != ':') return false;
    auto [end, ec] = std::from_chars(word.data() + i * 3, word.data() + i * 3 + 2, (*out)[i], 16);
    if (ec != std::errc() || end != word.data() + i * 3 + 2) return false;
  }
  return true;
}

// Returns false with *error left empty for a line of unknown kind or wrong word count, which the
// caller reports as malformed.
bool parse_line(State& state, const std::vector<std::string_view>& w, std::string* error) {
  const std::string_view kind = w[0];
  // A later clock line overrides an earlier one.
  if (kind == "clock" && w.size() == 3)
    return parse_number(w[1], &state.ticks) && parse_number(w[2], &state.hz);
  if (kind == "fail" && w.size() == 3) {
    Failure f{std::string(w[1]), 0};
    if (!is_request_name(w[1]) || !parse_number(w[2], &f.error) || f.error <= 0) return false;
    state.failures.push_back(std::move(f));
    return true;
  }
  if (kind == "iface" && (w.size() == 2 || w.size() == 3)) {
    // Fifteen characters leave room for the terminator in the 16-byte name field.
    if (w[1].size() > 15 || state.find(w[1]) != nullptr) {
      *error = "bad or repeated interface name";
      return false;
    }
    // A parent may fill its 16-byte field without a terminator, as the kernel allows.
    if (w.size() == 3 && w[2].size() > 16) {
      *error = "parent name longer than 16 characters";
      return false;
    }
    state.interfaces.push_back({std::string(w[1]), w.size() == 3 ? std::string(w[2]) : "", {}});
    return true;
  }
  if ((kind == "entry" && w.size() == 7) || (kind == "bulk" && w.size() == 3)) {
    Interface* iface = state.find(w[1]);
    if (iface == nullptr) {
      *error = "interface not declared before";
      return false;
    }
    // A later bulk line for the same interface replaces the count.
    if (kind == "bulk") return parse_number(w[2], &iface->bulk);
    Entry e;
    if (!parse_haddr(w[2], &e.haddr) || !parse_number(w[3], &e.tag) ||
        !parse_number(w[4], &e.expire) || !parse_number(w[5], &e.created) ||
        !parse_number(w[6], &e.updated))
      return false;
    iface->cache.push_back(e);
    return true;
  }
  return false;
}

}  // namespace

Interface* State::find(std::string_view name) {
  for (Interface& iface : interfaces)
    if (iface.name == name) return &iface;
  return nullptr;
}

// The first matching fail line wins; zero means no failure, which is why fail lines need a
// positive error.
int State::injected(std::string_view request) const {
  for (const Failure& f : failures)
    if (f.request == request) return f.error;
  return 0;
}

bool is_request_name(std::string_view name) {
  for (std::string_view known : request_names)
    if (known == name) return true;
  return false;
}

// A last line without a newline is still parsed; line numbers count every line, including skipped
// blank and comment lines.
std::optional<State> parse_state(std::string_view text, std::string* error) {
  State state;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty() || words[0][0] == '#') continue;
    std::string why;
    if (!parse_line(state, words, &why)) {
      *error = "line " + std::to_string(line_number) + ": " + (why.empty() ? "malformed" : why) +
               ": " + std::string(line);
      return std::nullopt;
    }
  }
  return state;
}

std::string format_state(const State& state) {
  std::string out;
  char line[128];
  // Writes the clock, then failures, then each interface followed by its entries and bulk count,
  // so each entry and bulk line comes after the iface line that parse_line requires.
  std::snprintf(line, sizeof line, "clock %" PRId32 " %" PRId32 "\n", state.ticks, state.hz);
  out += line;
  for (const Failure& f : state.failures)
    out += "fail " + f.request + " " + std::to_string(f.error) + "\n";
  for (const Interface& iface : state.interfaces) {
    out += "iface " + iface.name + (iface.parent.empty() ? "" : " " + iface.parent) + "\n";
    for (const Entry& e : iface.cache) {
      const auto& h = e.haddr;
      std::snprintf(line, sizeof line,
                    " %02x:%02x:%02x:%02x:%02x:%02x 0x%04x %" PRId32 " %" PRId32 " %" PRId32 "\n",
                    h[0], h[1], h[2], h[3], h[4], h[5], e.tag, e.expire, e.created, e.updated);
      // The formatted line begins with a space, which separates the interface name from the
      // address.
      out += "entry " + iface.name + line;
    }
    if (iface.bulk != 0) out += "bulk " + iface.name + " " + std::to_string(iface.bulk) + "\n";
  }
  return out;
}

std::optional<LockedState> LockedState::open(const char* path) {
  // A missing file is created empty, and an empty file parses to a default State.
  const int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd == -1) {
    std::fprintf(stderr, "simkernel bng: %s: %s\n", path, std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  ssize_t n = 0;
  // Blocks until other processes release the lock, so requests from separate processes run one at
  // a time.
  while (flock(fd, LOCK_EX) == -1 && errno == EINTR) {
  }
  while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n == -1 && errno == EINTR))
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  // The loop ends with n at zero on end of file or at -1 on a read error, and only a complete read
  // is parsed.
  std::string error = n == -1 ? std::strerror(errno) : "";
  std::optional<State> state;
  if (n == 0) state = parse_state(text, &error);
  if (!state) {
    std::fprintf(stderr, "simkernel bng: %s: %s\n", path, error.c_str());
    close(fd);
    return std::nullopt;
  }
  return LockedState(fd, std::move(*state));
}

LockedState::LockedState(LockedState&& other) noexcept
    : state(std::move(other.state)), fd_(other.fd_) {
  // The source gives up the descriptor so its destructor does not close the one now owned here.
  other.fd_ = -1;
}

LockedState::~LockedState() {
  if (fd_ != -1) close(fd_);
}

bool LockedState::save() {
  const std::string text = format_state(state);
  // Reading left the offset at the old end; without the seek, writing after the truncate would
  // leave a run of zero bytes before the text.
  bool ok = ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n == -1 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (!ok) std::fprintf(stderr, "simkernel bng: cannot write state: %s\n", std::strerror(errno));
  return ok;
}

}  // namespace simkernel::bng
