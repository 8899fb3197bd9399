#pragma once
/// The one message type of the command protocol between client and server.

#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillfen::protocol {

// The messages have constructors, not aggregate initialisation, on purpose: g++ 12 destroys
// an aggregate temporary twice when it is built inside a co_await expression, as in
// `co_await send_message(writer, Stdout{std::move(chunk)})`.

/// The command line that the server runs with "sh" "-c", and the optional "user[:group]".
struct Command {
  Command() = default;
  Command(std::string command, std::optional<std::string> user)
      : command(std::move(command)), user(std::move(user)) {}

  std::string command;
  std::optional<std::string> user;
  bool operator==(const Command&) const = default;
};

/// The next chunk of the client's standard input; an empty chunk ends that input.
struct Stdin {
  Stdin() = default;
  explicit Stdin(std::vector<std::uint8_t> data) : data(std::move(data)) {}

  std::vector<std::uint8_t> data;
  bool operator==(const Stdin&) const = default;
};

/// The next chunk of the command's standard output; empty when that output has ended.
struct Stdout {
  Stdout() = default;
  explicit Stdout(std::vector<std::uint8_t> data) : data(std::move(data)) {}

  std::vector<std::uint8_t> data;
  bool operator==(const Stdout&) const = default;
};

/// The next chunk of the command's standard error, or an error text of the server.
struct Stderr {
  Stderr() = default;
  explicit Stderr(std::vector<std::uint8_t> data) : data(std::move(data)) {}

  std::vector<std::uint8_t> data;
  bool operator==(const Stderr&) const = default;
};

/// The command's exit code; -1 when it was ended by a signal or could not start.
struct Exit {
  Exit() = default;
  explicit Exit(std::int32_t code) : code(code) {}

  std::int32_t code = 0;
  bool operator==(const Exit&) const = default;
};

/// The alternatives' order is the variant index of the wire format: keep it.
using Protocol = std::variant<Command, Stdin, Stdout, Stderr, Exit>;

/// The variants' names as sent on the wire, in the order of their index.
inline constexpr const char* variant_names[] = {"Command", "Stdin", "Stdout", "Stderr", "Exit"};
static_assert(std::variant_size_v<Protocol> == std::size(variant_names));

/// The variant's name as sent on the wire: "Command", "Stdin", "Stdout", "Stderr", "Exit".
const char* variant_name(const Protocol& message);

/// A Stdin, Stdout or Stderr message whose bytes are borrowed, for a sender that has them in
/// a buffer of its own: it encodes exactly as the message that would own a copy of them.
template <class Message>
requires std::same_as<Message, Stdin> || std::same_as<Message, Stdout> ||
    std::same_as<Message, Stderr>
struct Borrowed {
  std::span<const std::uint8_t> data;
  /// The variant's name as sent on the wire.
  static constexpr const char* name() {
    return variant_names[index_of(std::type_identity<Protocol>{})];
  }

 private:
  template <class... Alternatives>
  static constexpr std::size_t index_of(std::type_identity<std::variant<Alternatives...>>) {
    constexpr bool is_message[] = {std::same_as<Message, Alternatives>...};
    std::size_t i = 0;
    while (!is_message[i]) ++i;
    return i;
  }
};

/// The form of a message in log lines: Command("ls -l", None), Command("id", Some("nobody")),
/// Stdin([104, 105, 10]), Stdout([]), Exit(-1).
std::string log_form(const Protocol& message);
void append_log_form(std::string& out, const Protocol& message);

/// An optional message in log lines: None, or Some(Stdout([111, 107])).
std::string log_form(const std::optional<Protocol>& message);

}  // namespace quillfen::protocol
