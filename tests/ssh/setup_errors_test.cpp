// The SSH set-up's errors that come before the jump host is contacted, from the argument value
// alone: the backends are called as the dispatch calls them, with values it never builds too.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_modules/backends/ssh/ssh.hpp"
#include "client_modules/mod/runtime.hpp"

namespace quillfen::ssh::test {
namespace {

using client_modules::mod::ArgsValue;
using client_modules::mod::ByteStream;
using client_modules::mod::ClientRuntime;
using support::Result;

// Stands in for the frontend, which the backends must never reach: a call records a test failure
// but still returns success, so the run goes on to the checks below.
boost::asio::awaitable<Result<void>> never_called(ByteStream, ArgsValue) {
  ADD_FAILURE() << "the frontend was called";
  co_return Result<void>();
}

// One set-up failure: the argument value handed to the backend, and the full error chain, in
// order, that it must report for it.
struct SetupErrorCase {
  const char* name;
  ArgsValue args;
  std::vector<std::string> chain;
};
void PrintTo(const SetupErrorCase& c, std::ostream* os) { *os << c.name; }

class SetupErrors : public testing::TestWithParam<SetupErrorCase> {};

// Each case runs under both schemes, so the unix and tcp backends are held to the same report for
// the same arguments.
TEST_P(SetupErrors, EndTheRunWithTheirReport) {
  for (const char* url_text : {"unix:///tmp/s", "tcp://127.0.0.1:1"}) {
    // A runtime runs one main task.
    auto runtime = ClientRuntime::build();
    ASSERT_TRUE(runtime);
    auto url = support::Url::parse(url_text);
    ASSERT_TRUE(url);
    const bool tcp = url->scheme() == "tcp";
    auto done = (*runtime)->block_on(
        tcp ? client_modules::backends::ssh::connect_ssh_tcp(*url, GetParam().args, never_called)
            : client_modules::backends::ssh::connect_ssh_unix(*url, GetParam().args, never_called));
    ASSERT_FALSE(done) << url_text;
    EXPECT_EQ(done.error().chain(), GetParam().chain) << url_text;
  }
}

// Builds an object with an empty command array plus one named field; in no_jump_text that field is
// user, so ssh_jump is absent altogether and must be reported just as a null one is.
ArgsValue object_with(const char* name, ArgsValue value) {
  ArgsValue args = ArgsValue::object();
  args["command"] = ArgsValue::array();
  args[name] = std::move(value);
  return args;
}

// A jump text that is a string but has no at sign gets through argument parsing, so its chain
// holds only its own message and no parse-error entry.
const SetupErrorCase setup_error_cases[] = {
    {"null_jump_text", object_with("ssh_jump", nullptr), {"No jump host provided"}},
    {"no_jump_text", object_with("user", nullptr), {"No jump host provided"}},
    {"jump_text_of_the_wrong_type",
     object_with("ssh_jump", 5),
     {"Failed to parse args", "invalid type: integer `5`, expected a string"}},
    {"value_that_is_no_object",
     ArgsValue::array(),
     {"Failed to parse args", "invalid type: sequence, expected struct SshArgs"}},
    {"jump_text_without_at_sign", object_with("ssh_jump", "gw:22"), {"No ssh host set"}},
};
INSTANTIATE_TEST_SUITE_P(Ssh, SetupErrors, testing::ValuesIn(setup_error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfen::ssh::test
