#include "protocol/protocol.hpp"

#include <charconv>

#include "support/debug_form.hpp"

namespace quillfen::protocol {
namespace {

struct LogFormWriter {
  std::string& out;

  void operator()(const Command& m) const {
    out += "Command(";
    support::append_debug_quoted(out, m.command);
    out += ", ";
    if (m.user) {
      out += "Some(";
      support::append_debug_quoted(out, *m.user);
      out += ')';
    } else {
      out += "None";
    }
    out += ')';
  }
  void operator()(const Stdin& m) const { bytes("Stdin(", m.data); }
  void operator()(const Stdout& m) const { bytes("Stdout(", m.data); }
  void operator()(const Stderr& m) const { bytes("Stderr(", m.data); }
  void operator()(const Exit& m) const {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, m.code);
    out += "Exit(";
    out.append(buf, end);
    out += ')';
  }

  void bytes(const char* head, const std::vector<std::uint8_t>& data) const {
    out += head;
    support::append_debug_bytes(out, data);
    out += ')';
  }
};

}  // namespace

const char* variant_name(const Protocol& message) { return variant_names[message.index()]; }

void append_log_form(std::string& out, const Protocol& message) {
  std::visit(LogFormWriter{out}, message);
}

std::string log_form(const Protocol& message) {
  std::string out;
  append_log_form(out, message);
  return out;
}

std::string log_form(const std::optional<Protocol>& message) {
  if (!message) return "None";
  std::string out = "Some(";
  append_log_form(out, *message);
  out += ')';
  return out;
}

}  // namespace quillfen::protocol
