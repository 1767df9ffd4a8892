/*
 * Gives the hooks defined here a body that throws host::NotImplementedError with the hook's name,
 * so a subclass that leaves one out fails when that hook is called.
 */
#include "tavren_agents/tools/duvo_tools_interface.hpp"

#include "host/errors.hpp"

namespace tavren_agents::tools {

using host::Json;

namespace {

// [[noreturn]] tells the compiler that the hooks returning bool or Json need no return statement.
[[noreturn]] void not_implemented(const char* hook) {
  throw host::NotImplementedError(std::string(hook) + " must be implemented by subclasses");
}

}  // namespace

void DuvoToolInterface::_init_duvo_connector() { not_implemented("_init_duvo_connector"); }
bool DuvoToolInterface::_check_duvo_availability() { not_implemented("_check_duvo_availability"); }
Json DuvoToolInterface::_get_data_duvo(const ToolArguments&) { not_implemented("_get_data_duvo"); }
Json DuvoToolInterface::_get_data_fallback(const ToolArguments&) { not_implemented("_get_data_fallback"); }
Json DuvoToolInterface::_get_data(const ToolArguments&) { not_implemented("_get_data"); }
Json DuvoToolInterface::_format_response(Json) { not_implemented("_format_response"); }

}  // namespace tavren_agents::tools
