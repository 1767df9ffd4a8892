// Building a memory backend by name. The backend table maps each name to a class path,
// "<module path>:<class name>"; the module is loaded on first use (so a backend's service client
// is set up only when that backend is asked for), the class checks its environment, and is then
// constructed with the caller's keyword arguments.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "tavren_agents/memory/base.hpp"

namespace tavren_agents::memory {

using BackendTable = std::map<std::string, std::string, std::less<>>;
// Keyword arguments by name, as the backend's constructor names them.
using MemoryKwargs = host::JsonObject;

// {"mem0": "tavren_agents.memory.mem0_memory:Mem0Memory"}
const BackendTable& BACKENDS();

// A memory class as the factory finds it in a loaded module.
struct MemoryClass {
  std::function<void()> validate_env;
  std::function<std::shared_ptr<BaseMemory>(const MemoryKwargs&)> construct;
};
// The classes a module defines, by class name.
using MemoryModule = std::map<std::string, MemoryClass, std::less<>>;

// Makes a module loadable under its dotted path. The loader runs once, on first use; a loader
// that fails is tried again on the next use.
void register_memory_module(std::string module_path, std::function<MemoryModule()> loader);

// The class named by "<module path>:<class name>" (split at the first colon): host::ValueError
// without a colon, host::ImportError for an unknown module, host::AttributeError for a name the
// module does not define; errors of the module's loading pass unchanged.
MemoryClass _import_class(std::string_view path);

class MemoryFactory {
 public:
  MemoryFactory() = delete;
  // host::ValueError "Unknown memory backend: <name>"; failures of validation and construction
  // are logged at error level and raised unchanged.
  static std::shared_ptr<BaseMemory> create(std::string_view backend, const MemoryKwargs& kwargs = {},
                                            const BackendTable& backends = BACKENDS());
};

}  // namespace tavren_agents::memory
