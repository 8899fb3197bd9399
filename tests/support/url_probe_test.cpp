#include <gtest/gtest.h>

#include <string>

#include "support/test_child.hpp"

namespace {

TEST(UrlProbe, AnswersEachLine) {
  const std::string input =
      "\"unix:///tmp/s\"\n"
      "\"tcp://[::1]:7000\"\n"
      "\"/tmp/s\"\n"
      "\"tcp://\\u0068:1\"\n"
      "not json\n";
  const auto outcome = quillfen::support::testing_child::run_in_child([&] {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(3);
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      std::_Exit(4);
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::execl(URL_PROBE_PATH, "url-probe", static_cast<char*>(nullptr));
    std::_Exit(5);
  });
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
  EXPECT_EQ(outcome.out,
            "OK Url { scheme: \"unix\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: None, port: None, path: \"/tmp/s\", query: None, fragment: None }\n"
            "OK Url { scheme: \"tcp\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: Some(Ipv6(::1)), port: Some(7000), path: \"\", query: None, fragment: None }\n"
            "ERR relative URL without a base\n"
            "OK Url { scheme: \"tcp\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: Some(Domain(\"h\")), port: Some(1), path: \"\", query: None, fragment: None }\n"
            "ERR input line is not a JSON string literal\n");
}

}  // namespace
