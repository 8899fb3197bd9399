// The key loop against a real OpenSSH jump host: id_rsa first, then id_ed25519, each read at
// most once; keys that fail to load or are refused are passed over.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jump_host.hpp"

namespace quillfen::ssh::test {
namespace {

// accepted_sha1: authorized, but signed as ssh-rsa (SHA-1), the only RSA signature libssh2
// 1.10 makes, which a stock OpenSSH refuses. damaged: an OpenSSH ed25519 key file with one
// Base64 character of its body changed, where the library's decoder fails with its generic
// code.
enum class KeyFile {
  none,
  accepted,
  accepted_sha1,
  refused,
  passphrase,
  pem_passphrase,
  garbage,
  damaged
};

struct KeyCase {
  const char* name;
  KeyFile rsa;
  KeyFile ed25519;
  // 7: the command ran; 1: no key was accepted.
  int status;
  // In the paths' place stand <rsa> and <ed25519>. An event given up to ". " is matched up to
  // there and must go on with the loader's text; any other must match whole.
  std::vector<std::string> events;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Only a case whose RSA key is to be accepted needs the jump host to take ssh-rsa signatures,
// which OpenSSH refuses by default and libssh2 1.10 makes alone; every other runs against a
// stock jump host.
SshdFixture::Options options_for(const KeyCase& c) {
  SshdFixture::Options options;
  options.accept_ssh_rsa = c.rsa == KeyFile::accepted;
  return options;
}

// The private key file at `path` with the Base64 character at `at` of its body changed.
std::string damaged_key_file(const std::string& path, std::size_t at) {
  std::string text = client::test::read_text_file(path);
  const auto body = text.find('\n') + 1;
  std::size_t seen = 0;
  for (std::size_t i = body; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    if (seen++ == at) {
      text[i] = text[i] == 'B' ? 'C' : 'B';
      break;
    }
  }
  return text;
}

// The length of the public key inside the private section of an OpenSSH ed25519 key file with
// no passphrase: its low bits at byte 122 are Base64 character 162, which gives a length far
// beyond the file.
constexpr std::size_t ed25519_inner_public_key_length = 162;

class Keys : public JumpHost, public testing::WithParamInterface<KeyCase> {
 protected:
  Keys() : JumpHost(options_for(GetParam())) {}

  // Puts the key of `kind` at .ssh/<file>; returns the public line to authorize, if any.
  std::optional<std::string> place(KeyFile kind, const std::string& file, const std::string& type) {
    switch (kind) {
      case KeyFile::none:
        return std::nullopt;
      case KeyFile::garbage:
        home_.write_ssh_file(file, "this is no key\n");
        return std::nullopt;
      case KeyFile::damaged: {
        const auto key = make_key(file, "ed25519");
        home_.write_ssh_file(file,
                             damaged_key_file(key.private_path, ed25519_inner_public_key_length));
        return key.public_line;
      }
      case KeyFile::accepted:
      case KeyFile::accepted_sha1:
      case KeyFile::refused:
      case KeyFile::passphrase:
      case KeyFile::pem_passphrase:
        break;
    }
    const bool encrypted = kind == KeyFile::passphrase || kind == KeyFile::pem_passphrase;
    const auto key =
        make_key(file, type, encrypted ? "secret" : "", kind == KeyFile::pem_passphrase);
    home_.install_key(file, key);
    // An encrypted key is authorized too: only its loading keeps it out.
    if (kind == KeyFile::refused) return std::nullopt;
    return key.public_line;
  }

  std::string expand(std::string text) const {
    for (const auto& [word, file] : {std::pair{"<rsa>", "id_rsa"}, {"<ed25519>", "id_ed25519"}}) {
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word)) {
        text.replace(at, std::string(word).size(), home_.ssh_file(file));
      }
    }
    return text;
  }
};

TEST_P(Keys, AreTriedInTurnUntilOneIsAccepted) {
  const auto& c = GetParam();
  std::filesystem::remove(home_.ssh_file("id_ed25519"));
  std::vector<std::string> authorized;
  if (auto line = place(c.rsa, "id_rsa", "rsa")) authorized.push_back(*line);
  if (auto line = place(c.ed25519, "id_ed25519", "ed25519")) authorized.push_back(*line);
  sshd_.authorize(authorized);

  const auto result = run_jump({"-l", "3", unix_url(), "exit 7"});
  EXPECT_EQ(result.status, c.status) << result.err;
  const auto events = key_events(result.out);
  ASSERT_EQ(events.size(), c.events.size()) << result.out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string expected = expand(c.events[i]);
    if (expected.ends_with(". ")) {
      EXPECT_EQ(events[i].rfind(expected, 0), 0u) << "event " << i << ": " << events[i];
      EXPECT_GT(events[i].size(), expected.size()) << "no loader text: " << events[i];
    } else {
      EXPECT_EQ(events[i], expected) << "event " << i;
    }
  }
  if (c.status == 1) {
    EXPECT_EQ(result.err, "") << "no report after the last key";
  }
}

const KeyCase key_cases[] = {
    {"no_key_files",
     KeyFile::none,
     KeyFile::none,
     1,
     {"DEBUG Trying key: Some(\"<rsa>\")",
      "DEBUG Failed to load key: <rsa>. No such file or directory (os error 2)",
      "DEBUG Trying key: Some(\"<ed25519>\")",
      "DEBUG Failed to load key: <ed25519>. No such file or directory (os error 2)",
      "DEBUG Trying key: None", "ERROR No keys left to try"}},
    {"rsa_refused_ed25519_accepted",
     KeyFile::refused,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Trying key: Some(\"<ed25519>\")"}},
    {"rsa_accepted_ed25519_never_read",
     KeyFile::accepted,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")"}},
    {"rsa_accepted_garbage_ed25519_never_read",
     KeyFile::accepted,
     KeyFile::garbage,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")"}},
    {"openssh_key_with_passphrase_skipped",
     KeyFile::passphrase,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Failed to load key: <rsa>. ",
      "DEBUG Trying key: Some(\"<ed25519>\")"}},
    {"pem_key_with_passphrase_skipped",
     KeyFile::pem_passphrase,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Failed to load key: <rsa>. ",
      "DEBUG Trying key: Some(\"<ed25519>\")"}},
    {"garbage_key_skipped",
     KeyFile::garbage,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Failed to load key: <rsa>. ",
      "DEBUG Trying key: Some(\"<ed25519>\")"}},
    {"damaged_key_skipped_on_the_same_session",
     KeyFile::damaged,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Failed to load key: <rsa>. ",
      "DEBUG Trying key: Some(\"<ed25519>\")"}},
    {"rsa_key_signed_with_sha1_refused_by_a_stock_jump_host",
     KeyFile::accepted_sha1,
     KeyFile::accepted,
     7,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Trying key: Some(\"<ed25519>\")"}},
    {"every_key_refused",
     KeyFile::refused,
     KeyFile::refused,
     1,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Trying key: Some(\"<ed25519>\")",
      "DEBUG Trying key: None", "ERROR No keys left to try"}},
    {"only_an_ed25519_key_with_passphrase",
     KeyFile::none,
     KeyFile::passphrase,
     1,
     {"DEBUG Trying key: Some(\"<rsa>\")", "DEBUG Failed to load key: <rsa>. ",
      "DEBUG Trying key: Some(\"<ed25519>\")", "DEBUG Failed to load key: <ed25519>. ",
      "DEBUG Trying key: None", "ERROR No keys left to try"}},
};
INSTANTIATE_TEST_SUITE_P(Ssh, Keys, testing::ValuesIn(key_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The jump host takes ssh-rsa signatures here, the only ones libssh2 1.10 makes with an RSA
// key: OpenSSH refuses them by default.
class JumpHostTakingSha1Rsa : public JumpHost {
 protected:
  JumpHostTakingSha1Rsa() : JumpHost(sha1_rsa()) {}
  static SshdFixture::Options sha1_rsa() {
    SshdFixture::Options options;
    options.accept_ssh_rsa = true;
    return options;
  }
};

TEST_F(JumpHostTakingSha1Rsa, WithBothKeysAcceptableOnlyIdRsaIsUsed) {
  const auto rsa = make_key("id_rsa", "rsa");
  home_.install_key("id_rsa", rsa);
  sshd_.authorize({rsa.public_line, ed25519_.public_line});
  const auto result = run_jump({unix_url(), "exit 7"});
  EXPECT_EQ(result.status, 7) << result.err;
  const auto logins = lines_with(sshd_.log(), "Accepted publickey for root");
  ASSERT_EQ(logins.size(), 1u) << sshd_.log();
  EXPECT_NE(logins[0].find(" RSA "), std::string::npos) << logins[0];
  EXPECT_TRUE(lines_with(sshd_.log(), "ED25519").empty()) << "the jump host saw id_ed25519";
}

}  // namespace
}  // namespace quillfen::ssh::test
