/*
 * Checks the two fatal duplicate-key faults of the registry, then that the built-in registration
 * fills the expected schemes and backend names. The stub modules only match the callable shapes
 * and report success.
 */
#include "client_modules/mod/registry.hpp"

#include <gtest/gtest.h>

#include "client_modules/builtin_modules.hpp"

namespace quillfen::client_modules::test {
namespace {

using namespace mod;

namespace asio = boost::asio;

asio::awaitable<support::Result<void>> no_backend(support::Url, ArgsValue, Frontend) {
  co_return support::Result<void>();
}
asio::awaitable<support::Result<void>> no_frontend(ByteStream, ArgsValue) {
  co_return support::Result<void>();
}
support::Result<std::string> kind(support::Url) { return std::string("unix"); }

// EXPECT_DEATH runs each block in a child process and matches its error output; each block builds
// a fresh registry, so only the second registration dies.
TEST(ModuleRegistryDeathTest, TakenKeyIsAFatalFault) {
  EXPECT_DEATH(
      {
        ModuleRegistry registry;
        registry.register_backend("raw-unix", no_backend);
        registry.register_backend("raw-unix", no_backend);
      },
      "prefix already registered");
  EXPECT_DEATH(
      {
        ModuleRegistry registry;
        registry.register_frontend("unix", no_frontend, kind);
        registry.register_frontend("unix", no_frontend, kind);
      },
      "prefix already registered");
}

TEST(ModuleRegistry, BuiltinTableHasTheBackendsAndCommandSchemes) {
  ModuleRegistry registry;
  client_modules::register_builtin_modules(registry);
  // For each scheme, the resolver of a URL with that scheme must report that same kind.
  for (const char* scheme : {"tcp", "unix"}) {
    const auto* resolver = registry.resolver(scheme);
    ASSERT_NE(resolver, nullptr) << scheme;
    auto url = support::Url::parse(std::string(scheme) + "://host:1/p");
    ASSERT_TRUE(url);
    auto resolved = (*resolver)(*url);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, scheme);
    EXPECT_TRUE(registry.take_frontend(scheme));
    // The first take moved the frontend out, so the second finds nothing; the resolver for the
    // scheme is not affected.
    EXPECT_FALSE(registry.take_frontend(scheme)) << "taken out once";
  }
  EXPECT_TRUE(registry.take_backend("raw-unix"));
  EXPECT_TRUE(registry.take_backend("raw-tcp"));
  EXPECT_TRUE(registry.take_backend("ssh-unix"));
  EXPECT_TRUE(registry.take_backend("ssh-tcp"));
  // The built-in set registers no backend under "ssh-vpp".
  EXPECT_FALSE(registry.take_backend("ssh-vpp"));
}

}  // namespace
}  // namespace quillfen::client_modules::test
