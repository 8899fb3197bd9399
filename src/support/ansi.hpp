/*
 * Constant SGR escape sequences for styling terminal text; as string_view constants they join
 * output without allocating, and reset returns the terminal to its default style after any of the
 * others.
 */
#pragma once
/// The SGR sequences of log lines, reports and fault reports.

#include <string_view>

namespace quillfen::support::ansi {

inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view italic = "\x1b[3m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view blue = "\x1b[34m";
inline constexpr std::string_view magenta = "\x1b[35m";
inline constexpr std::string_view cyan = "\x1b[36m";

}  // namespace quillfen::support::ansi
