/*
 * Turns a backend name into a memory object: create looks the name up in a table, _import_class
 * resolves the class path through a process-wide registry of modules, and the class found is
 * validated and then constructed. One mutex guards the registry; validation and construction run
 * after it has been released.
 */
#include "tavren_agents/memory/factory.hpp"

#include <mutex>
#include <optional>

#include "host/errors.hpp"
#include "tavren_agents/memory/mem0_memory.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::memory {

namespace {

host::Logger& factory_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.memory.factory");
  return instance;
}

// `loaded` stays empty until the loader has returned, and then serves each later lookup until the
// path is registered again.
struct ModuleEntry {
  std::function<MemoryModule()> loader;
  std::optional<MemoryModule> loaded;
};

struct ModuleRegistry {
  std::mutex mutex;
  std::map<std::string, ModuleEntry, std::less<>> modules;

  ModuleRegistry() { modules["tavren_agents.memory.mem0_memory"] = {&load_mem0_memory_module, std::nullopt}; }
};

ModuleRegistry& registry() {
  static ModuleRegistry instance;
  return instance;
}

}  // namespace

const BackendTable& BACKENDS() {
  static const BackendTable table{{"mem0", "tavren_agents.memory.mem0_memory:Mem0Memory"}};
  return table;
}

void register_memory_module(std::string module_path, std::function<MemoryModule()> loader) {
  ModuleRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering a path again replaces the whole entry, cached classes included, so the next lookup
  // runs the new loader.
  r.modules[std::move(module_path)] = {std::move(loader), std::nullopt};
}

MemoryClass _import_class(std::string_view path) {
  const auto colon = path.find(':');
  if (colon == std::string_view::npos)
    throw host::ValueError("Class path '" + std::string(path) +
                           "' does not split into a module path and a class name");
  const std::string_view module_path = path.substr(0, colon);
  const std::string_view class_name = path.substr(colon + 1);

  ModuleRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.modules.find(module_path);
  if (found == r.modules.end()) throw host::ImportError("No module named '" + std::string(module_path) + "'");
  ModuleEntry& entry = found->second;
  // The loader runs with the registry's mutex held, so it must not call register_memory_module or
  // _import_class itself. If it throws, `loaded` is still empty.
  if (!entry.loaded) entry.loaded = entry.loader();
  const auto cls = entry.loaded->find(class_name);
  if (cls == entry.loaded->end())
    throw host::AttributeError("module '" + std::string(module_path) + "' has no attribute '" +
                               std::string(class_name) + "'");
  return cls->second;
}

std::shared_ptr<BaseMemory> MemoryFactory::create(std::string_view backend, const MemoryKwargs& kwargs,
                                                  const BackendTable& backends) {
  const auto row = backends.find(backend);
  if (row == backends.end()) throw host::ValueError("Unknown memory backend: " + std::string(backend));
  const MemoryClass cls = _import_class(row->second);
  try {
    // An empty validate_env means there is nothing to check; construct has no such test and must
    // be set.
    if (cls.validate_env) cls.validate_env();
  } catch (const std::exception& e) {
    factory_logger().error("MemoryFactory: environment validation failed for '" + std::string(backend) + "': " + e.what());
    throw;
  }
  try {
    return cls.construct(kwargs);
  } catch (const std::exception& e) {
    factory_logger().error("MemoryFactory: failed to create memory adapter '" + std::string(backend) + "': " + e.what());
    throw;
  }
}

}  // namespace tavren_agents::memory
