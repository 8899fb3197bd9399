#pragma once
/// The fixed table of the client's modules. It sits above mod and the modules, which know
/// nothing of one another: the client's entry fills the registry from it and hands that to
/// the dispatch.

#include "client_modules/mod/registry.hpp"

namespace quillfen::client_modules {

/// Fills the registry with every module, in the order of the table.
void register_builtin_modules(mod::ModuleRegistry& registry);

}  // namespace quillfen::client_modules
