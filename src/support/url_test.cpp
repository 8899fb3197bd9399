/*
 * Checks the URL parser in two suites. A table of inputs for the schemes the program uses compares
 * each outcome, the debug form or the error message, with an expected string, partly built by
 * form(). A second suite loads the WHATWG test data file, keeps the object cases without a base,
 * and compares the parts of each parsed URL with the expected fields. When the file is missing, a
 * single empty case reports it, skipped locally and failing when CI is "true".
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::support::test {
namespace {

// Folds success and failure into one string so each table row needs a single EXPECT_EQ.
std::string outcome(std::string_view input) {
  auto url = Url::parse(input);
  if (!url) return "ERR " + std::string(url_error_message(url.error()));
  return "OK " + debug_form(*url);
}

struct SocketCase {
  std::string name;
  std::string input;
  std::string expected;  // "OK <debug form>" or "ERR <message>"
};

class SocketUrl : public testing::TestWithParam<SocketCase> {};

TEST_P(SocketUrl, ParsesToDebugFormOrMessage) {
  EXPECT_EQ(outcome(GetParam().input), GetParam().expected) << GetParam().input;
}

// Assembles an expected "OK" debug form: scheme and username are quoted here, while password,
// host, port, path, query and fragment arrive already formatted (None, Some(...), or a quoted
// path).
std::string form(std::string_view scheme, bool opaque, std::string_view user,
                 std::string_view password, std::string_view host, std::string_view port,
                 std::string_view path, std::string_view query, std::string_view fragment) {
  return "OK Url { scheme: \"" + std::string(scheme) +
         "\", cannot_be_a_base: " + (opaque ? "true" : "false") + ", username: \"" +
         std::string(user) + "\", password: " + std::string(password) +
         ", host: " + std::string(host) + ", port: " + std::string(port) +
         ", path: " + std::string(path) + ", query: " + std::string(query) +
         ", fragment: " + std::string(fragment) + " }";
}

// Each row's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores. tcp_opaque_ipv4 shows a non-special scheme keeping a dotted host as a Domain,
// while special_ipv4_default_port shows http parsing IPv4 and dropping its default port 80.
const std::vector<SocketCase> socket_cases = {
    {"unix_path", "unix:///tmp/s",
     "OK Url { scheme: \"unix\", cannot_be_a_base: false, username: \"\", password: None, "
     "host: None, port: None, path: \"/tmp/s\", query: None, fragment: None }"},
    {"upper_case_scheme", "UNIX:///tmp/s.sock",
     form("unix", false, "", "None", "None", "None", "\"/tmp/s.sock\"", "None", "None")},
    {"opaque_path", "unix:tmp/s",
     form("unix", true, "", "None", "None", "None", "\"tmp/s\"", "None", "None")},
    {"escape_kept", "unix:///tmp/a%20b.sock",
     form("unix", false, "", "None", "None", "None", "\"/tmp/a%20b.sock\"", "None", "None")},
    {"blank_escaped", "unix:///tmp/a b.sock",
     form("unix", false, "", "None", "None", "None", "\"/tmp/a%20b.sock\"", "None", "None")},
    {"unix_with_host", "unix://host/run/s",
     form("unix", false, "", "None", "Some(Domain(\"host\"))", "None", "\"/run/s\"", "None",
          "None")},
    {"tcp_opaque_ipv4", "tcp://127.0.0.1:7000",
     form("tcp", false, "", "None", "Some(Domain(\"127.0.0.1\"))", "Some(7000)", "\"\"", "None",
          "None")},
    {"tcp_ipv6", "tcp://[::1]:7000",
     "OK Url { scheme: \"tcp\", cannot_be_a_base: false, username: \"\", password: None, "
     "host: Some(Ipv6(::1)), port: Some(7000), path: \"\", query: None, fragment: None }"},
    {"tcp_ipv4_mapped", "tcp://[::ffff:7f00:1]:1",
     form("tcp", false, "", "None", "Some(Ipv6(::ffff:127.0.0.1))", "Some(1)", "\"\"", "None",
          "None")},
    {"tcp_every_part", "tcp://user:pw@h:1/p?q#f",
     "OK Url { scheme: \"tcp\", cannot_be_a_base: false, username: \"user\", password: "
     "Some(<redacted>), host: Some(Domain(\"h\")), port: Some(1), path: \"/p\", query: "
     "Some(\"q\"), fragment: Some(\"f\") }"},
    {"empty_password_is_none", "tcp://user:@h:1",
     form("tcp", false, "user", "None", "Some(Domain(\"h\"))", "Some(1)", "\"\"", "None", "None")},
    {"tcp_without_port", "tcp://127.0.0.1",
     form("tcp", false, "", "None", "Some(Domain(\"127.0.0.1\"))", "None", "\"\"", "None", "None")},
    {"tcp_without_host", "tcp:7000",
     form("tcp", true, "", "None", "None", "None", "\"7000\"", "None", "None")},
    {"vpp_host", "vpp://192.0.2.1",
     form("vpp", false, "", "None", "Some(Domain(\"192.0.2.1\"))", "None", "\"\"", "None", "None")},
    {"vpp_path", "vpp:///run/vpp/cli.sock",
     form("vpp", false, "", "None", "None", "None", "\"/run/vpp/cli.sock\"", "None", "None")},
    {"special_ipv4_default_port", "http://1.2.3.4:80/",
     form("http", false, "", "None", "Some(Ipv4(1.2.3.4))", "None", "\"/\"", "None", "None")},
    {"special_ipv4_shorthand", "http://0x7f.1/",
     form("http", false, "", "None", "Some(Ipv4(127.0.0.1))", "None", "\"/\"", "None", "None")},
    {"domain_lowered_dots_removed", "http://EXAMPLE.com:8080/a/./../b",
     form("http", false, "", "None", "Some(Domain(\"example.com\"))", "Some(8080)", "\"/b\"",
          "None", "None")},
    {"international_domain", "http://m\xc3\xbcnchen.de/",
     form("http", false, "", "None", "Some(Domain(\"xn--mnchen-3ya.de\"))", "None", "\"/\"", "None",
          "None")},
    {"texts_quoted", "unix:///s?a\\b#\"",
     form("unix", false, "", "None", "None", "None", "\"/s\"", "Some(\"a\\\\b\")",
          "Some(\"%22\")")},
    {"empty_query_and_fragment", "unix:///s?#",
     form("unix", false, "", "None", "None", "None", "\"/s\"", "Some(\"\")", "Some(\"\")")},
    {"bare_path", "/tmp/s", "ERR relative URL without a base"},
    {"empty_input", "", "ERR relative URL without a base"},
    {"no_host_before_port", "tcp://:7000", "ERR empty host"},
    {"special_empty_host", "http:///", "ERR empty host"},
    {"credentials_without_host", "tcp://user@/x", "ERR empty host"},
    {"port_too_large", "tcp://h:99999", "ERR invalid port number"},
    {"port_not_a_number", "tcp://h:7a", "ERR invalid port number"},
    {"unclosed_ipv6", "tcp://[::1:7000", "ERR invalid IPv6 address"},
    {"bad_ipv6", "tcp://[1:2:3:4:5:6:7:8:9]:1", "ERR invalid IPv6 address"},
    {"ipv4_octet_too_large", "http://1.2.3.256/", "ERR invalid IPv4 address"},
    {"forbidden_in_opaque_host", "tcp://a<b:1", "ERR invalid domain character"},
    {"forbidden_in_domain", "http://a%25b/", "ERR invalid domain character"},
    {"bad_punycode", "http://xn--ls8h=/", "ERR invalid international domain name"},
};

// The name generator names each instance by its row's name field.
INSTANTIATE_TEST_SUITE_P(Table, SocketUrl, testing::ValuesIn(socket_cases),
                         [](const auto& info) { return info.param.name; });

TEST(UrlAccessors, GiveTheProgramsTheirParts) {
  // The upper-case scheme is lowered, the bracketed host keeps its brackets in host_str, and %2F
  // in the path stays escaped.
  auto url = Url::parse("TCP://me:secret@[::1]:7000/a%2Fb?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "tcp");
  EXPECT_FALSE(url->cannot_be_a_base());
  EXPECT_EQ(url->username(), "me");
  EXPECT_EQ(url->password(), "secret");
  EXPECT_EQ(url->host_str(), "[::1]");
  ASSERT_TRUE(url->host());
  EXPECT_EQ(url->host()->kind, UrlHost::Kind::ipv6);
  EXPECT_EQ(url->port(), 7000);
  EXPECT_EQ(url->path(), "/a%2Fb");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_EQ(url->href(), "tcp://me:secret@[::1]:7000/a%2Fb?x=1#top");

  // With "//" but no host, the URL has an authority yet no host text.
  auto unix_url = Url::parse("unix:///tmp/s");
  ASSERT_TRUE(unix_url);
  EXPECT_EQ(unix_url->host_str(), std::nullopt);
  EXPECT_TRUE(unix_url->has_authority());
  EXPECT_EQ(unix_url->href(), "unix:///tmp/s");
}

// The WHATWG URL test suite: every case without a base.
struct WebCase {
  // Position in the whole data file, used in the case name so a failing name points back to its
  // entry.
  std::size_t index = 0;
  nlohmann::json test;
};

// Prints the case input in failure output, or a marker for the empty case that reports a missing
// file.
void PrintTo(const WebCase& c, std::ostream* out) {
  *out << (c.test.is_object() ? c.test["input"].dump() : "(no data)");
}

/// The outside test data file: in QUILLFEN_TESTDATA_DIR when the environment names a folder (a
/// clone away from shared/ finds it so), else in the folder beside the project.
std::string web_cases_path() {
  // An empty variable counts as unset.
  const char* folder = std::getenv("QUILLFEN_TESTDATA_DIR");
  return std::string(folder != nullptr && *folder != '\0' ? folder : QUILLFEN_TESTDATA_DIR) +
         "/urltestdata.json";
}

/// CI must run the whole suite, so there missing data is a failure rather than a skip.
bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::vector<WebCase> load_web_cases() {
  std::ifstream in(web_cases_path());
  if (!in) return {WebCase{}};  // one case that reports the missing file
  const auto all = nlohmann::json::parse(in);
  std::vector<WebCase> cases;
  // Entries that are not objects, and cases that have a base, are left out.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].is_object() && all[i]["base"].is_null()) cases.push_back({i, all[i]});
  return cases;
}

class WebPlatformUrl : public testing::TestWithParam<WebCase> {};

// Hosts that UTS 46 accepts but libidn2 refuses: it applies the IDNA2008 validity rules after
// the mapping, and IDNA2008 disallows symbols such as U+2603. We give the honest error.
const std::vector<std::string> refused_by_libidn2 = {"ftp://%e2%98%83", "https://%e2%98%83"};

TEST_P(WebPlatformUrl, MatchesExpectedParts) {
  const auto& test = GetParam().test;
  // A null test is the single case made when the file was missing.
  if (test.is_null()) {
    if (under_ci()) {
      FAIL() << "URL test data not found at " << web_cases_path()
             << " (CI=true; QUILLFEN_TESTDATA_DIR names the folder that holds it)";
    }
    GTEST_SKIP() << "URL test data not found at " << web_cases_path();
  }
  const std::string input = test["input"].get<std::string>();
  SCOPED_TRACE("input: " + nlohmann::json(input).dump());
  auto url = Url::parse(input);
  // Inputs in the refusal list must fail with the IDN error before being skipped, so a change in
  // how libidn2 treats them shows up as a failure.
  if (std::find(refused_by_libidn2.begin(), refused_by_libidn2.end(), input) !=
      refused_by_libidn2.end()) {
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), UrlError::invalid_international_domain_name);
    GTEST_SKIP() << "libidn2 refuses this IDNA2008-disallowed host, which UTS 46 allows";
  }
  // Failure cases only require that parsing fails; the error kind is not compared.
  if (test.value("failure", false)) {
    EXPECT_FALSE(url) << "parsed to " << (url ? url->href() : "");
    return;
  }
  ASSERT_TRUE(url) << url_error_message(url.error());
  // The data file writes an absent port as "".
  const std::string port = url->port() ? std::to_string(*url->port()) : "";
  // An absent or empty query or fragment both map to "", as the data's search and hash fields drop
  // the mark for an empty part.
  const auto prefixed = [](char mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? mark + *part : std::string();
  };
  EXPECT_EQ(url->href(), test["href"]);
  EXPECT_EQ(url->scheme() + ":", test["protocol"]);
  EXPECT_EQ(url->username(), test["username"]);
  EXPECT_EQ(std::string(url->password().value_or("")), test["password"]);
  // The host field carries ":port" when a port is present; hostname never does.
  EXPECT_EQ(url->host_text() + (port.empty() ? "" : ":" + port), test["host"]);
  EXPECT_EQ(url->host_text(), test["hostname"]);
  EXPECT_EQ(port, test["port"]);
  EXPECT_EQ(url->path(), test["pathname"]);
  EXPECT_EQ(prefixed('?', url->query()), test["search"]);
  EXPECT_EQ(prefixed('#', url->fragment()), test["hash"]);
}

// The data file is read once, when the tests are registered.
INSTANTIATE_TEST_SUITE_P(TestData, WebPlatformUrl, testing::ValuesIn(load_web_cases()),
                         [](const auto& info) {
                           return "case" + std::to_string(info.param.index);
                         });

}  // namespace
}  // namespace quillfen::support::test
