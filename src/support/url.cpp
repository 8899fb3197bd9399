/*
 * Parses an absolute URL into a Url with a state machine over preprocessed bytes. run() feeds
 * step() one byte at a time and then a final eof, and step() dispatches on state_. Each state
 * function fills buffer_, path_ or the Url's fields, switches state_, and may move p_ back so that
 * the same byte is read again. Host text is handed to url_detail::parse_host, and escaping uses
 * the in_*_set predicates. finish() joins the path segments and builds href from the filled
 * fields.
 */
#include "support/url.hpp"

#include <cstddef>

#include "support/url_host.hpp"

namespace quillfen::support {
namespace {

using url_detail::append_percent_escape;
using url_detail::in_c0_control_set;

// -1 can never equal a byte, because every byte is passed as a value from 0 to 255.
constexpr int eof = -1;

/// The default port of a special scheme; -1 for file; -2 for a scheme that is not special.
int special_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return -2;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// 32 is the ASCII distance from upper to lower case, so 'Q' (81) becomes 'q' (113) and every other
// byte passes unchanged.
char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Special schemes also escape the apostrophe in the query.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  // The range from '[' to '^' takes in '[', the backslash, ']' and '^'.
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class InSet>
void append_encoded(std::string& out, unsigned char c, InSet in_set) {
  if (in_set(c)) {
    append_percent_escape(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Both "C:" and "C|" count here, while the normalized form accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
// Percent-encoded dots match in either case, so "%2E" and ".%2e" are dot segments too.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

/// Leading and trailing C0 controls and spaces go, and every tab and line break inside.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  // Only tab, LF and CR are removed from the interior, and any other control byte inside stays.
  for (std::size_t i = begin; i < end; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
  return out;
}

// There is one value per parser state, and a parse starts at scheme_start.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

/// The basic URL parser, over the bytes of the input: every delimiter is ASCII and every byte
/// of a multi-byte character is in every percent-encode set, so bytes serve as code points.
class UrlParser {
 public:
  // The input is preprocessed once, and p_ indexes into this copy.
  explicit UrlParser(std::string_view input) : input_(preprocess(input)) {}

  Expected<Url, UrlError> run() {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input_.size());
    // The loop steps once per byte and once more with eof at p_ == n. A state that calls back() at
    // eof drops p_ below n, so the loop goes on and the next state is fed eof again. The first
    // error ends the parse.
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : eof;
      if (auto failure = step(c)) return Unexpected(*failure);
      if (p_ >= n) break;
    }
    finish();
    return std::move(url_);
  }

 private:
  // file counts as special, because special_port gives -1 for it rather than -2.
  bool special() const { return special_port(url_.scheme_) != -2; }
  // Looks at the byte after the current one without consuming it.
  bool remaining_starts_with(char c) const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() && input_[next] == c;
  }
  bool ends_path_segment(int c) const {
    return c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#';
  }
  bool ends_authority(int c) const {
    return c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  void back() { --p_; }

  void shorten_path() {
    if (url_.scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0]))
      return;
    if (!path_.empty()) path_.pop_back();
  }

  std::optional<UrlError> set_host(std::string_view text, bool opaque) {
    auto parsed = url_detail::parse_host(text, opaque);
    if (!parsed) return parsed.error();
    set_parsed_host(std::move(*parsed));
    return std::nullopt;
  }
  // has_host_ stays true even for an empty host, so href still gets "//" while host() is none.
  void set_parsed_host(url_detail::ParsedHost parsed) {
    url_.has_host_ = true;
    url_.host_text_ = std::move(parsed.text);
    if (parsed.empty || url_.host_text_.empty()) {
      url_.host_.reset();
    } else {
      url_.host_ = std::move(parsed.host);
    }
  }
  void set_empty_host() {
    url_.has_host_ = true;
    url_.host_text_.clear();
    url_.host_.reset();
  }

  /// Runs the state the parser is in on `c`, the code point at p_ (eof past the end).
  std::optional<UrlError> step(int c) {
    switch (state_) {
      case State::scheme_start:
        return scheme_start_state(c);
      case State::scheme:
        return scheme_state(c);
      case State::no_scheme:
        return no_scheme_state(c);
      case State::special_authority_slashes:
        return special_authority_slashes_state(c);
      case State::special_authority_ignore_slashes:
        return special_authority_ignore_slashes_state(c);
      case State::path_or_authority:
        return path_or_authority_state(c);
      case State::authority:
        return authority_state(c);
      case State::host:
        return host_state(c);
      case State::port:
        return port_state(c);
      case State::file:
        return file_state(c);
      case State::file_slash:
        return file_slash_state(c);
      case State::file_host:
        return file_host_state(c);
      case State::path_start:
        return path_start_state(c);
      case State::path:
        return path_state(c);
      case State::opaque_path:
        return opaque_path_state(c);
      case State::query:
        return query_state(c);
      case State::fragment:
        return fragment_state(c);
    }
    return std::nullopt;
  }

  // One function per state, named as the standard names it. A state that hands `c` on to the
  // next one moves p_ back, so that the loop in run() reads it again.

  std::optional<UrlError> scheme_start_state(int c) {
    // Input that does not start with a letter has no scheme and fails in no_scheme.
    if (is_alpha(c)) {
      buffer_.push_back(lower(c));
      state_ = State::scheme;
    } else {
      state_ = State::no_scheme;
      back();
    }
    return std::nullopt;
  }

  std::optional<UrlError> scheme_state(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(lower(c));
    } else if (c == ':') {
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      // Example: "unix:/tmp/s" goes to path_or_authority and then to a path, while "unix:tmp/s"
      // gets an opaque path.
      if (url_.scheme_ == "file") {
        state_ = State::file;
      } else if (special()) {
        state_ = State::special_authority_slashes;
      } else if (remaining_starts_with('/')) {
        state_ = State::path_or_authority;
        // This skips the first '/', so path_or_authority looks at the byte after it.
        ++p_;
      } else {
        url_.opaque_path_ = true;
        state_ = State::opaque_path;
      }
    } else {
      buffer_.clear();
      state_ = State::no_scheme;
      // Setting p_ to -1 makes the loop's increment restart at 0, and no_scheme then fails anyway.
      p_ = -1;
    }
    return std::nullopt;
  }

  std::optional<UrlError> no_scheme_state(int /*c*/) {
    // Without a base URL nothing can resolve a relative reference.
    return UrlError::relative_url_without_base;
  }

  std::optional<UrlError> special_authority_slashes_state(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      ++p_;
    } else {
      back();
    }
    state_ = State::special_authority_ignore_slashes;
    return std::nullopt;
  }

  std::optional<UrlError> special_authority_ignore_slashes_state(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::authority;
      back();
    }
    return std::nullopt;
  }

  std::optional<UrlError> path_or_authority_state(int c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      back();
    }
    return std::nullopt;
  }

  std::optional<UrlError> authority_state(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first ':' splits username from password; later ones go into the password.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                       static_cast<unsigned char>(b), in_userinfo_set);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return UrlError::empty_host;
      // Rewinds to just before the buffered host text so that the host state reparses it. With
      // "ab" buffered and the terminator at 10, p_ becomes 7 and the loop next reads 'a' at 8.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  std::optional<UrlError> host_state(int c) {
    // A ':' inside brackets belongs to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return UrlError::empty_host;
      // Hosts of non-special schemes are parsed as opaque.
      if (auto failure = set_host(buffer_, !special())) return failure;
      buffer_.clear();
      state_ = State::port;
    } else if (ends_authority(c)) {
      back();
      if (special() && buffer_.empty()) return UrlError::empty_host;
      if (auto failure = set_host(buffer_, !special())) return failure;
      buffer_.clear();
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  std::optional<UrlError> port_state(int c) {
    if (is_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
    } else if (ends_authority(c)) {
      if (!buffer_.empty()) {
        unsigned long port = 0;
        for (char d : buffer_) {
          port = port * 10 + static_cast<unsigned long>(d - '0');
          // The check after every digit keeps the value bounded: "65536" fails at its last digit.
          if (port > 65535) return UrlError::invalid_port;
        }
        if (static_cast<int>(port) == special_port(url_.scheme_)) {
          url_.port_.reset();
        } else {
          url_.port_ = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
      }
      state_ = State::path_start;
      // The terminator is read again by path_start.
      back();
    } else {
      // Any other byte in the port, such as a letter, fails the parse.
      return UrlError::invalid_port;
    }
    return std::nullopt;
  }

  std::optional<UrlError> file_state(int c) {
    // A file URL always has a host, empty until file_host sets another one.
    set_empty_host();
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else {
      state_ = State::path;
      back();
    }
    return std::nullopt;
  }

  std::optional<UrlError> file_slash_state(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
    } else {
      state_ = State::path;
      back();
    }
    return std::nullopt;
  }

  std::optional<UrlError> file_host_state(int c) {
    if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
      back();
      if (is_windows_drive_letter(buffer_)) {
        // The drive letter is kept in the buffer for the path state.
        state_ = State::path;
      } else if (buffer_.empty()) {
        set_empty_host();
        state_ = State::path_start;
      } else {
        auto parsed = url_detail::parse_host(buffer_, false);
        if (!parsed) return parsed.error();
        // "localhost" turns into an empty host.
        if (parsed->text == "localhost") {
          set_empty_host();
        } else {
          set_parsed_host(std::move(*parsed));
        }
        buffer_.clear();
        state_ = State::path_start;
      }
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  std::optional<UrlError> path_start_state(int c) {
    // For special schemes a leading slash or backslash is consumed. Otherwise '?' and '#' start
    // the query or fragment with an empty path, and eof leaves the path empty.
    if (special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') back();
    } else if (c == '?') {
      url_.query_.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_.emplace();
      state_ = State::fragment;
    } else if (c != eof) {
      state_ = State::path;
      if (c != '/') back();
    }
    return std::nullopt;
  }

  std::optional<UrlError> path_state(int c) {
    const auto u = static_cast<unsigned char>(c);
    if (ends_path_segment(c)) {
      const bool slash = c == '/' || (special() && c == '\\');
      if (is_double_dot(buffer_)) {
        shorten_path();
        // When no slash follows, an empty segment keeps the trailing slash: "/a/b/.." becomes
        // "/a/".
        if (!slash) path_.emplace_back();
      } else if (is_single_dot(buffer_) && !slash) {
        path_.emplace_back();
      } else if (!is_single_dot(buffer_)) {
        if (url_.scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_))
          buffer_[1] = ':';
        path_.push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (c == '?') {
        url_.query_.emplace();
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state_ = State::fragment;
      }
    } else {
      append_encoded(buffer_, u, in_path_set);
    }
    return std::nullopt;
  }

  std::optional<UrlError> opaque_path_state(int c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#') {
      // Spaces that end an opaque path before a query or fragment are dropped, as they
      // are at the end of the input.
      while (!url_.path_.empty() && url_.path_.back() == ' ') url_.path_.pop_back();
      if (c == '?') {
        url_.query_.emplace();
        state_ = State::query;
      } else {
        url_.fragment_.emplace();
        state_ = State::fragment;
      }
    } else if (c != eof) {
      // An opaque path escapes only C0 controls.
      append_encoded(url_.path_, u, in_c0_control_set);
    }
    return std::nullopt;
  }

  std::optional<UrlError> query_state(int c) {
    // The query is buffered and then escaped in one pass at its end, with the set chosen by
    // whether the scheme is special.
    if (c == '#' || c == eof) {
      for (char b : buffer_)
        append_encoded(*url_.query_, static_cast<unsigned char>(b),
                       special() ? in_special_query_set : in_query_set);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_.emplace();
        state_ = State::fragment;
      }
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  std::optional<UrlError> fragment_state(int c) {
    const auto u = static_cast<unsigned char>(c);
    if (c != eof) append_encoded(*url_.fragment_, u, in_fragment_set);
    return std::nullopt;
  }

  void finish() {
    // An opaque path is already text in url_.path_, so only segment paths are joined.
    if (!url_.opaque_path_) {
      url_.path_.clear();
      for (const auto& segment : path_) {
        url_.path_.push_back('/');
        url_.path_ += segment;
      }
    }
    std::string& href = url_.href_;
    href = url_.scheme_ + ":";
    if (url_.has_host_) {
      href += "//";
      // The userinfo and its '@' appear only when the username or password is nonempty.
      if (!url_.username_.empty() || !url_.password_.empty()) {
        href += url_.username_;
        if (!url_.password_.empty()) href += ":" + url_.password_;
        href += "@";
      }
      href += url_.host_text_;
      if (url_.port_) href += ":" + std::to_string(*url_.port_);
    } else if (!url_.opaque_path_ && path_.size() > 1 && path_[0].empty()) {
      // Keeps "//" at the start of the path from reading as an authority.
      href += "/.";
    }
    href += url_.path_;
    if (url_.query_) href += "?" + *url_.query_;
    if (url_.fragment_) href += "#" + *url_.fragment_;
  }

  std::string input_;
  // p_ is signed so that the scheme restart can set it to -1.
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  std::string buffer_;
  // Records whether an '@' ended userinfo, so that a later one is escaped and an empty host after
  // it is refused.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // The path segments, popped by ".." and joined with '/' in finish().
  std::vector<std::string> path_;
  Url url_;
};

Expected<Url, UrlError> Url::parse(std::string_view input) { return UrlParser(input).run(); }

}  // namespace quillfen::support
