// The tool and resource descriptions of the tools library: what the MCP adapters convert.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "platform/mcp/types.hpp"

namespace tavren_tools {

struct MCPTool {
  std::string name;
  std::optional<std::string> description;
  host::JsonObject inputSchema;
  std::optional<mcp::ToolAnnotations> annotations;

  static MCPTool from_mcp(const mcp::Tool& tool);
  static MCPTool from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

// A resource's annotations; `server` names the configured server that serves it.
struct MCPResourceAnnotations {
  std::optional<std::string> server;
  host::JsonObject extra;  // audience, priority and the rest, as given

  static MCPResourceAnnotations from_json(const host::Json& value);
  // Every field, an unset server as null, then the extra members.
  host::JsonObject model_dump() const;
};

struct MCPResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<MCPResourceAnnotations> annotations;

  static MCPResource from_mcp(const mcp::Resource& resource);
  // Reads "mimeType" (the wire name) or "mime_type".
  static MCPResource from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

}  // namespace tavren_tools
