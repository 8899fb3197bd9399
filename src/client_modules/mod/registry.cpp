/*
 * Keeps modules in three hash maps: backends by name, frontends and resolvers by scheme.
 * Registering a key already present is a fatal fault. Taking a module moves it out of its map, so
 * a second take of the same key yields none, while resolvers are only looked up and stay in place.
 */
#include "client_modules/mod/registry.hpp"

#include "support/fault.hpp"

namespace quillfen::client_modules::mod {
namespace {

template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, const std::string& key) {
  // extract unlinks the node, so the key is gone from the map even before the value is moved out.
  auto node = map.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace

void ModuleRegistry::register_backend(std::string name, Backend backend) {
  support::expect(!backends_.contains(name), "prefix already registered");
  backends_.emplace(std::move(name), std::move(backend));
}

void ModuleRegistry::register_frontend(std::string scheme, Frontend frontend,
                                       SocketKindResolver resolver) {
  // Checking both maps keeps them keyed alike: each scheme is in both or in neither.
  support::expect(!frontends_.contains(scheme) && !resolvers_.contains(scheme),
                  "prefix already registered");
  // The scheme is copied here because the next line moves it into the second map.
  frontends_.emplace(scheme, std::move(frontend));
  resolvers_.emplace(std::move(scheme), std::move(resolver));
}

std::optional<Backend> ModuleRegistry::take_backend(const std::string& name) {
  return take(backends_, name);
}

std::optional<Frontend> ModuleRegistry::take_frontend(const std::string& scheme) {
  return take(frontends_, scheme);
}

const SocketKindResolver* ModuleRegistry::resolver(const std::string& scheme) const {
  const auto it = resolvers_.find(scheme);
  return it == resolvers_.end() ? nullptr : &it->second;
}

}  // namespace quillfen::client_modules::mod
