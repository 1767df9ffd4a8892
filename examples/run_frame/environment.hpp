// The two settings by which tests move the examples off their fixed places: the port a server
// example listens on (and its own fetcher reaches) and the file the MCP examples take their
// server configurations from. Unset, every program keeps the place its usage comment names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace tavren_agents::examples::run_frame {

inline constexpr std::string_view PORT_VARIABLE = "TAVREN_EXAMPLE_PORT";
inline constexpr std::string_view MCP_CONFIGS_VARIABLE = "TAVREN_EXAMPLE_MCP_CONFIGS";

// TAVREN_EXAMPLE_PORT when it is set, else `fixed_port`. A value that is no port number from 1 to
// 65535 is host::ValueError "TAVREN_EXAMPLE_PORT: invalid value: '<value>' (a port from 1 to
// 65535)": a program told a port it cannot use says so, rather than listen elsewhere.
std::uint16_t example_port(std::uint16_t fixed_port);

// The file of the shared MCP server configurations: TAVREN_EXAMPLE_MCP_CONFIGS when set, else
// mcp_configs/configs.json beside the running program (the build copies it there).
std::string mcp_configs_path();

// One shared configuration by its name ("mcp_config_sse", "mcp_config_stdio", "mcp_config_http",
// "mcp_multi_server"), a fresh copy per call. host::OSError when the file cannot be read,
// host::KeyError for a name it does not hold.
host::Json mcp_config(std::string_view name);

}  // namespace tavren_agents::examples::run_frame
