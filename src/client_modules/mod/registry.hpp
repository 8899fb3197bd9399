#pragma once
/// The registry of the client's modules: backends by name, frontends and socket-kind
/// resolvers by URL scheme.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "client_modules/mod/byte_stream.hpp"
#include "client_modules/mod/module_args.hpp"
#include "support/report.hpp"
#include "support/url.hpp"

namespace quillfen::client_modules::mod {

/// Speaks a dialogue over the stream it owns; dropping the stream closes the connection.
using Frontend =
    std::function<boost::asio::awaitable<support::Result<void>>(ByteStream, ArgsValue)>;

/// Opens a stream to the socket of the URL, calls the frontend once with it and the argument
/// value, and returns the frontend's result unchanged.
using Backend =
    std::function<boost::asio::awaitable<support::Result<void>>(support::Url, ArgsValue, Frontend)>;

/// Tells from a URL whether its socket is of kind "unix" or "tcp".
using SocketKindResolver = std::function<support::Result<std::string>(support::Url)>;

class ModuleRegistry {
 public:
  /// A taken name is a fatal fault: "prefix already registered".
  void register_backend(std::string name, Backend backend);
  /// A scheme taken in either map is the same fatal fault.
  void register_frontend(std::string scheme, Frontend frontend, SocketKindResolver resolver);

  /// Moves the module out of its map; none when absent.
  std::optional<Backend> take_backend(const std::string& name);
  std::optional<Frontend> take_frontend(const std::string& scheme);
  /// The resolver stays; none when absent.
  const SocketKindResolver* resolver(const std::string& scheme) const;

 private:
  std::unordered_map<std::string, Backend> backends_;
  std::unordered_map<std::string, Frontend> frontends_;
  std::unordered_map<std::string, SocketKindResolver> resolvers_;
};

}  // namespace quillfen::client_modules::mod
