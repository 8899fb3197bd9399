/*
 * Checks socket-kind resolution through the built-in registry. Also checks that the vpp frontend,
 * given arguments without a command, fails with the reader's error chain and closes its end of a
 * local socket pair without writing.
 */
#include "client_modules/frontends/vpp/vpp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include "client_modules/builtin_modules.hpp"
#include "client_modules/mod/registry.hpp"

namespace quillfen::client_modules::test {
namespace {

using namespace frontends::vpp;

namespace asio = boost::asio;

struct KindCase {
  const char* name;
  const char* url;
  const char* outcome;  // the kind, or the error
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SocketKind : public testing::TestWithParam<KindCase> {};

// Through the registry's fixed table, so that the scheme's row is checked too.
TEST_P(SocketKind, FollowsHostAndPort) {
  const auto& c = GetParam();
  mod::ModuleRegistry registry;
  register_builtin_modules(registry);
  const auto* resolver = registry.resolver("vpp");
  ASSERT_NE(resolver, nullptr);
  // The scheme must also have a frontend row in the registry.
  EXPECT_TRUE(registry.take_frontend("vpp"));
  auto url = support::Url::parse(c.url);
  ASSERT_TRUE(url) << c.url;
  auto kind = (*resolver)(*url);
  // A resolved kind and an error message are compared against the same column, so one table covers
  // both outcomes.
  EXPECT_EQ(kind ? *kind : kind.error().message(), c.outcome);
}

// host_and_path_without_port resolves to unix: with no port the host is ignored, and only a port
// without a host fails.
const KindCase kind_cases[] = {
    {"path_only", "vpp:///run/vpp/cli.sock", "unix"},
    {"host_and_port", "vpp://192.0.2.1:5002", "tcp"},
    {"ipv6_host_and_port", "vpp://[::1]:5002", "tcp"},
    {"name_and_port", "vpp://gateway.example:5002/", "tcp"},
    {"host_without_port", "vpp://192.0.2.1", "unix"},
    {"host_and_path_without_port", "vpp://192.0.2.1/run/vpp/cli.sock", "unix"},
    {"opaque_path", "vpp:cli", "unix"},
};
INSTANTIATE_TEST_SUITE_P(Vpp, SocketKind, testing::ValuesIn(kind_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VppFrontend, ArgumentsThatDoNotDecodeLeaveTheStreamUnused) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  std::optional<support::Result<void>> result;
  auto run = [&]() -> asio::awaitable<void> {
    // The JSON has a socket but no command, so read_vpp_args fails before any byte moves.
    result = co_await vpp_frontend(mod::ByteStream::from_socket(std::move(ours)),
                                   mod::ArgsValue::parse(R"({"socket":"vpp:///s"})"));
  };
  // An exception that escapes the coroutine is rethrown out of io.run, so the test fails instead
  // of passing.
  asio::co_spawn(io, run, [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().chain(),
            (std::vector<std::string>{"Failed to parse args", "missing field `command`"}));
  // The frontend released its end without writing: the other end reads the end at once.
  std::array<char, 1> byte;
  boost::system::error_code ec;
  // The frontend's stream was destroyed with its coroutine, so the peer reads zero bytes and then
  // eof.
  EXPECT_EQ(asio::read(theirs, asio::buffer(byte), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace quillfen::client_modules::test
