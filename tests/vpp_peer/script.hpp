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
//   expect-terminal-type    read the client's 2048-byte reply and check that it names "vppctl"
//   expect-command TEXT     read one line and check that it is TEXT (no argument: empty line)
//   expect-quit             read "quit\n"
//   close                   shut down our sending side, then read until the client closes;
//                           anything it still sends is an error
//   expect-end              read until the client closes; anything it sends is an error
//   refuse-input            shut down our receiving side: on a Unix socket every later write
//                           of the client fails with a broken pipe, whatever the timing
//   drop                    close the connection at once, reading nothing more
//
// The client reads at most 100 bytes at a time and answers each read it does not fail on
// (the reply, the command line or "quit\n"), so a script that expects that answer after each
// `send` of up to 100 bytes has the client see every sent piece as a read of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfen::vpp_peer {

enum class Verb {
  negotiate,
  send,
  expect_terminal_type,
  expect_command,
  expect_quit,
  close,
  expect_end,
  refuse_input,
  drop,
};

struct Step {
  Verb verb;
  std::string argument;  // escapes decoded
};

/// The step of one word or line, or the reason it is not one.
std::variant<Step, std::string> parse_step(std::string_view text);

/// The steps of a script file's text, or the first reason a line is not a step.
std::variant<std::vector<Step>, std::string> parse_script(std::string_view text);

}  // namespace quillfen::vpp_peer
