// protocol_probe: decodes frame payloads given as lines of hex on standard input and prints
// one result line for each (see probe.hpp). A line that is not hex ends it with status 2.

#include <iostream>
#include <string>

#include "probe.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  for (unsigned long number = 1; std::getline(std::cin, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto payload = quillfen::protocol::test::parse_hex(line);
    if (!payload) {
      std::cout.flush();
      std::cerr << "protocol_probe: line " << number << ": not a line of hex digit pairs\n";
      return 2;
    }
    std::cout << quillfen::protocol::test::result_line(*payload) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
