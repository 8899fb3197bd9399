/*
 * Writes strings as quoted, escaped text and byte spans as bracketed decimal lists, each through
 * an append form that grows a caller's string and a convenience form that returns a new one.
 */
#include "debug_form.hpp"

#include <cstdio>

namespace quillfen::support {
namespace {

void append_unicode_escape(std::string& out, unsigned code_point) {
  char buf[16];
  // Every code point passed here is below 0xA0, so the text is at most six characters and fits
  // buf.
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", code_point);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken unsigned, bytes from 0x80 up compare as the positive values the checks below use.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_unicode_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

void append_debug_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  // Five characters a byte covers the widest entry, "255, ".
  out.reserve(out.size() + 2 + bytes.size() * 5);
  out.push_back('[');
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    int n = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(bytes[i]));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back(']');
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_debug_bytes(out, bytes);
  return out;
}

}  // namespace quillfen::support
