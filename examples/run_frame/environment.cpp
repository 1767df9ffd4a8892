/*
 * Takes the port and the MCP configuration file from environment variables, with a fallback for
 * each. Nothing is cached: the environment is read on each call, and mcp_config also reads and
 * parses the file again.
 */
#include "examples/run_frame/environment.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/errors.hpp"

namespace tavren_agents::examples::run_frame {

std::uint16_t example_port(std::uint16_t fixed_port) {
  const char* value = std::getenv(std::string(PORT_VARIABLE).c_str());
  if (value == nullptr) return fixed_port;
  const std::string_view text(value);
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so "80a" fails the end check.
  // "65536" does not fit the 16-bit type and sets the error, and "0" parses but is refused by the
  // last test.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0)
    throw host::ValueError(std::string(PORT_VARIABLE) + ": invalid value: '" + std::string(text) +
                           "' (a port from 1 to 65535)");
  return port;
}

std::string mcp_configs_path() {
  // A variable set to an empty string counts as unset here, while example_port refuses one.
  if (const char* value = std::getenv(std::string(MCP_CONFIGS_VARIABLE).c_str()); value && *value) return value;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path() / "mcp_configs" / "configs.json").string();
}

host::Json mcp_config(std::string_view name) {
  const std::string path = mcp_configs_path();
  std::ifstream file(path);
  if (!file) throw host::OSError("Cannot read the MCP configurations at " + path);
  std::ostringstream text;
  text << file.rdbuf();
  host::JsonObject configs = host::parse_json_object(text.str());
  const host::Json* config = configs.if_contains(name);
  if (config == nullptr) throw host::KeyError("'" + std::string(name) + "'");
  // The pointer leads into the local `configs`, so the entry is copied out.
  return *config;
}

}  // namespace tavren_agents::examples::run_frame
