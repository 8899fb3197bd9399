#pragma once
// The steps a VPP-like test peer plays on its one connection.
//
// One step per command-line word or script-file line: a verb, then after one blank its
// argument, in which \n, \r, \t, \\ and \xHH stand for bytes. Lines of a file that are empty
// or start with '#' are skipped.
//
//   negotiate               WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO TERMINAL-TYPE, DO NAWS and
//                           TERMINAL-TYPE SEND in one write, then expect-terminal-type
//   send TEXT               write TEXT in one write
//   send-text N             write N bytes of generated_text(N) in one write, reading nothing
//                           meanwhile, however long the client takes to read them
//   expect-terminal-type    read the client's 2048-byte reply and check that it names "vppctl"
//   expect-command TEXT     read one line and check that it is TEXT (no argument: empty line)
//   expect-quit             read "quit\n"
//   close                   shut down our sending side, then read until the client closes;
//                           anything it still sends is an error
//   expect-end              read until the client closes; anything it sends is an error
//   refuse-input            shut down our receiving side: on a Unix socket every later write
//                           of the client fails with a broken pipe, whatever the timing
//   drop                    close the connection, reading nothing more: at once on a Unix
//                           socket, over TCP once the client's system has taken every byte
//                           we sent; after expect-quit this is what a VPP does, with the
//                           client's later "quit\n" lines left unread
//
// The client reads at most 100 bytes at a time and answers each read it does not fail on
// (the reply, the command line or "quit\n"), so a script that expects that answer after each
// `send` of up to 100 bytes has the client see every sent piece as a read of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfen::vpp_peer::test {

enum class Verb {
  negotiate,
  send,
  expect_terminal_type,
  expect_command,
  expect_quit,
  send_text,
  close,
  expect_end,
  refuse_input,
  drop,
};

struct Step {
  Verb verb;
  std::string argument;  // escapes decoded
};

/// N bytes of lines of printable text (a line feed ends every 64th byte), the same for every
/// N: a test compares what the client printed with it.
std::string generated_text(std::size_t n);

/// The step of one word or line, or the reason it is not one.
std::variant<Step, std::string> parse_step(std::string_view text);

/// The steps of a script file's text, or the first reason a line is not a step.
std::variant<std::vector<Step>, std::string> parse_script(std::string_view text);

}  // namespace quillfen::vpp_peer::test
