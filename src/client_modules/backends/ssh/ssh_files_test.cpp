/*
 * Checks the SSH file helpers and the known-hosts helpers against fixed inputs: key paths built
 * from several home texts, HOME's precedence over the user database, the size limit and FIFO case
 * of read_small_file, known-hosts names and the order of host-key methods. The tests that change
 * HOME or create files put them back or remove them.
 */
#include "client_modules/backends/ssh/ssh_files.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_modules/backends/ssh/known_hosts.hpp"

namespace quillfen::client_modules::test {
namespace {

using namespace backends::ssh;

struct KeyPathCase {
  const char* name;
  std::string home;
  std::vector<std::string> paths;
};
// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const KeyPathCase& c, std::ostream* os) { *os << c.name; }

class KeyPaths : public testing::TestWithParam<KeyPathCase> {};

TEST_P(KeyPaths, AreBuiltFromTheHomeDirectoryText) {
  EXPECT_EQ(key_path_list(GetParam().home), GetParam().paths);
}

// The empty home yields root-relative paths and a trailing slash stays doubled, since the paths
// are plain concatenation; the 0xff byte becomes EF BF BD, the UTF-8 form of U+FFFD.
const KeyPathCase key_path_cases[] = {
    {"home", "/home/op", {"/home/op/.ssh/id_ed25519", "/home/op/.ssh/id_rsa"}},
    {"empty_home", "", {"/.ssh/id_ed25519", "/.ssh/id_rsa"}},
    {"trailing_slash_kept", "/home/op/", {"/home/op//.ssh/id_ed25519", "/home/op//.ssh/id_rsa"}},
    {"invalid_utf8_replaced",
     "/home/\xff",
     {"/home/\xef\xbf\xbd/.ssh/id_ed25519", "/home/\xef\xbf\xbd/.ssh/id_rsa"}},
};
// The case names become the test names.
INSTANTIATE_TEST_SUITE_P(Ssh, KeyPaths, testing::ValuesIn(key_path_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts HOME back as it was.
class HomeVariable : public testing::Test {
 protected:
  void SetUp() override {
    // A null getenv leaves saved_ empty, so TearDown unsets HOME instead of setting it.
    if (const char* home = ::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeVariable, IsTheHomeDirectoryEvenWhenEmptyElseTheUserDatabaseIs) {
  ::setenv("HOME", "/some/where", 1);
  // value_or("?") turns an error into a text that no expected value matches.
  EXPECT_EQ(home_directory().value_or("?"), "/some/where");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(home_directory().value_or("?"), "");
  ::unsetenv("HOME");
  // With HOME unset the result must equal the user database's entry for the real user id.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(home_directory().value_or("?"), entry->pw_dir);
}

TEST(SmallFiles, AreReadWholeWithinTheirLimit) {
  char folder[] = "/tmp/quillfen-files-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  std::ofstream(dir + "/five") << "12345";
  // A limit equal to the file's size of 5 still passes, while 4 fails.
  EXPECT_EQ(read_small_file(dir + "/five", 5).value_or("?"), "12345");
  const auto too_large = read_small_file(dir + "/five", 4);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "file is larger than 4 bytes");
  const auto missing = read_small_file(dir + "/missing", 5);
  ASSERT_FALSE(missing);
  // The message is the system's text followed by the errno, here ENOENT as 2.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // A FIFO without a writer reads as empty instead of waiting for one.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(dir + "/fifo", 5).value_or("?"), "");
  for (const char* name : {"/five", "/fifo"}) ::unlink((dir + name).c_str());
  ::rmdir(folder);
}

TEST(KnownHostsName, IsThePlainHostOnPort22AndBracketedOnAnyOther) {
  EXPECT_EQ(known_hosts_name("gw", 22), "gw");
  EXPECT_EQ(known_hosts_name("gw", 2222), "[gw]:2222");
  EXPECT_EQ(known_hosts_name("10.0.0.1", 0), "[10.0.0.1]:0");
}

TEST(KnownHostsName, IsInLowerCase) {
  EXPECT_EQ(known_hosts_name("GW.Example.NET", 22), "gw.example.net");
  EXPECT_EQ(known_hosts_name("LOCALHOST", 2222), "[localhost]:2222");
}

TEST(HostKeyPreference, PutsTheKnownMethodsFirstInTheLibrarysOrder) {
  const std::vector<std::string> library{"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                         "ssh-ed25519", "ssh-rsa"};
  // Known methods move to the front in the library's order, not the order given: ssh-rsa is listed
  // first yet ssh-ed25519 leads; an empty list leaves the library's order as it is.
  EXPECT_EQ(host_key_preference(library, {"ssh-rsa", "ssh-ed25519"}),
            "ssh-ed25519,ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384");
  EXPECT_EQ(host_key_preference(library, {"ssh-ed25519"}),
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ssh-rsa");
  EXPECT_EQ(host_key_preference(library, {}),
            "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ssh-ed25519,ssh-rsa");
}

}  // namespace
}  // namespace quillfen::client_modules::test
