#pragma once
/// The simulated BNG driver's kernel state: its clock, its interfaces with their parents and
/// caches, and the failures it is told to inject. It lives in a text file so that separate
/// processes see one kernel; each request holds the file under an exclusive lock.
///
/// The file holds one record a line, words separated by blanks; "#" starts a comment line:
///   clock <ticks> <ticks per second>
///   fail <request> <errno>      every such request fails with errno; request: create destroy
///                               dump parent-set parent-get set del
///   iface <name> [<parent>]     name: at most 15 characters; parent: at most 16
///   entry <iface> <haddr> <tag> <expiry tick> <creation tick> <last-update tick>
///   bulk <iface> <count>        count generated dynamic entries after the listed ones
/// Numbers are decimal, or hexadecimal with 0x.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simkernel::bng {

struct Entry {
  std::array<unsigned char, 6> haddr{};
  std::uint16_t tag = 0;
  std::int32_t expire = 0;
  std::int32_t created = 0;
  std::int32_t updated = 0;
};

struct Interface {
  std::string name;
  std::string parent;
  std::vector<Entry> cache;
  std::uint32_t bulk = 0;
};

struct Failure {
  std::string request;
  int error = 0;
};

struct State {
  std::int32_t ticks = 0;
  std::int32_t hz = 1000;
  std::vector<Failure> failures;
  std::vector<Interface> interfaces;

  Interface* find(std::string_view name);
  /// The errno injected for `request`, or 0.
  int injected(std::string_view request) const;
};

/// The request names that a fail record may give.
bool is_request_name(std::string_view name);

/// Reads the file's text; on a malformed line returns nullopt and describes it in `*error`.
std::optional<State> parse_state(std::string_view text, std::string* error);
std::string format_state(const State& state);

/// The state file opened and locked for one request.
class LockedState {
 public:
  /// Opens (creating when missing), locks and reads `path`; nullopt after a report on stderr.
  static std::optional<LockedState> open(const char* path);
  LockedState(LockedState&& other) noexcept;
  LockedState& operator=(LockedState&&) = delete;
  ~LockedState();

  State state;
  /// Writes `state` back; false after a report on stderr.
  bool save();

 private:
  LockedState(int fd, State s) : state(std::move(s)), fd_(fd) {}
  int fd_;
};

}  // namespace simkernel::bng
