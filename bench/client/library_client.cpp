// library_client unix:///path/to/socket WORD...: bare_client's exchange on the libraries the
// real client is built on, and nothing else of it: CLI11 parses the same options and Asio
// connects, writes and reads. Its round trip, next to bare_client's, is what those libraries
// cost at start-up (the C++ runtime with its locale and streams, the parser, the event loop).

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "command_frames.hpp"

int main(int argc, char** argv) {
  CLI::App app{"round trip on the client's libraries alone"};
  int level = 2;
  std::string user, jump, url;
  std::vector<std::string> words;
  app.add_option("-l,--log-level", level);
  app.add_option("-u,--user", user);
  app.add_option("-J,--ssh-jump", jump);
  app.add_option("socket", url)->required();
  app.add_option("command", words);
  CLI11_PARSE(app, argc, argv);
  static const std::string scheme = "unix://";
  if (url.compare(0, scheme.size(), scheme) != 0) return 2;

  std::string line;
  for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
  if (line.size() >= 4096) return 2;
  std::vector<unsigned char> frames(line.size() + 64);
  frames.resize(quillfen::bench::command_frames(line.data(), line.size(), frames.data()));

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(boost::asio::local::stream_protocol::endpoint(url.substr(scheme.size())), ec);
  if (ec) return 1;
  boost::asio::write(socket, boost::asio::buffer(frames), ec);
  if (ec) return 1;
  char buf[65536];
  while (socket.read_some(boost::asio::buffer(buf), ec) > 0) {
  }
  // As the real client leaves on `Exit`: without running destructors.
  _exit(ec == boost::asio::error::eof ? 0 : 1);
}
