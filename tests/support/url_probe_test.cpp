/*
 * Runs the built url_probe program as a child with five input lines and checks that it exits with
 * 0 and that its whole standard output gives one answer per line, in input order.
 */
#include <gtest/gtest.h>

#include <string>

#include "process.hpp"

namespace {

TEST(UrlProbe, AnswersEachLine) {
  // The fourth line's JSON escape is undone before the URL is parsed, as the expected Domain("h")
  // shows; the last line is no JSON, yet the probe answers it and carries on.
  const std::string input =
      "\"unix:///tmp/s\"\n"
      "\"tcp://[::1]:7000\"\n"
      "\"/tmp/s\"\n"
      "\"tcp://\\u0068:1\"\n"
      "not json\n";
  quillfen::common::test::Command command({"url_probe"});
  command.program = QUILLFEN_URL_PROBE_PATH;
  command.input = quillfen::common::test::Input::text(input);
  const auto outcome = quillfen::common::test::run(command);
  EXPECT_TRUE(outcome.exited() && outcome.status() == 0) << outcome.wait_status;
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
