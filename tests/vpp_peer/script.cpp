/*
 * Turns the peer's step words and script-file lines into Step values, and makes the text that
 * send-text writes. parse_script splits the text into lines, skips empty and '#' lines and passes
 * each line to parse_step. parse_step looks the verb up in the table, checks whether it may carry
 * an argument, decodes escapes with unescape and checks send-text's count. The first bad line's
 * reason is returned in place of any steps.
 */
#include "script.hpp"

#include <optional>
#include <utility>

namespace quillfen::vpp_peer::test {
namespace {

struct VerbName {
  std::string_view name;
  Verb verb;
  // When false, any blank after the name is rejected, even with nothing after it; verbs with true
  // may still be given bare, with an empty argument.
  bool takes_argument;
};

constexpr VerbName verbs[] = {
    {"negotiate", Verb::negotiate, false},
    {"send", Verb::send, true},
    {"expect-terminal-type", Verb::expect_terminal_type, false},
    {"expect-command", Verb::expect_command, true},
    {"expect-quit", Verb::expect_quit, false},
    {"send-text", Verb::send_text, true},
    {"close", Verb::close, false},
    {"expect-end", Verb::expect_end, false},
    {"refuse-input", Verb::refuse_input, false},
    {"drop", Verb::drop, false},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character is an error.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // Exactly two hex digits must follow: "\xff" gives 15*16+15 = 255, while "\x4" at the end
        // fails.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string generated_text(std::size_t n) {
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes left as '\n' are indexes 63, 127 and so on. Each line starts one letter later than a
  // plain run would, e.g. index 64 takes letters[(1+64)%36] = '3'. The text for n is a prefix of
  // the text for any larger n.
  std::string text(n, '\n');
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 != 63) text[i] = letters[(i / 64 + i) % letters.size()];
  }
  return text;
}

std::variant<Step, std::string> parse_step(std::string_view text) {
  // Only the first blank splits, so "expect-command show version" keeps "show version" as its
  // argument.
  const std::size_t blank = text.find(' ');
  const std::string_view name = text.substr(0, blank);
  const std::string_view argument =
      blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  for (const auto& v : verbs) {
    if (v.name != name) continue;
    if (!v.takes_argument && blank != std::string_view::npos) {
      return "step \"" + std::string(name) + "\" takes no argument";
    }
    auto decoded = unescape(argument);
    if (!decoded) return "bad escape in step \"" + std::string(text) + "\"";
    if (v.verb == Verb::send_text &&
        (decoded->empty() || decoded->find_first_not_of("0123456789") != std::string::npos ||
         decoded->size() > 9)) {
      return "step \"send-text\" takes a number of bytes, not \"" + *decoded + "\"";
    }
    return Step{v.verb, std::move(*decoded)};
  }
  return "unknown step \"" + std::string(text) + "\"";
}

std::variant<std::vector<Step>, std::string> parse_script(std::string_view text) {
  std::vector<Step> steps;
  for (std::size_t start = 0; start < text.size();) {
    // A final line feed adds no empty step; a '\r' before it stays in the line.
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    auto step = parse_step(line);
    if (auto* reason = std::get_if<std::string>(&step)) return std::move(*reason);
    steps.push_back(std::get<Step>(std::move(step)));
  }
  return steps;
}

}  // namespace quillfen::vpp_peer::test
