// url_probe: reads one input a line, each a JSON string literal, and prints for each
// "OK " and the parsed URL's debug form, or "ERR " and the parser's failure message.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/url.hpp"

int main() {
  using quillfen::support::Url;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_string()) {
      std::cout << "ERR input line is not a JSON string literal\n";
      continue;
    }
    const auto url = Url::parse(value.get<std::string>());
    if (url) {
      std::cout << "OK " << quillfen::support::debug_form(*url) << '\n';
    } else {
      std::cout << "ERR " << quillfen::support::url_error_message(url.error()) << '\n';
    }
  }
  return 0;
}
