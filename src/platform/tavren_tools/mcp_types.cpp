#include "platform/tavren_tools/mcp_types.hpp"

#include "host/errors.hpp"

namespace tavren_tools {

namespace {

std::optional<std::string> optional_text(const host::JsonObject& o, std::string_view key, std::string& problems) {
  const host::Json* v = host::find(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    problems += (problems.empty() ? "" : "; ") + std::string(key) + ": must be a string";
    return std::nullopt;
  }
  return std::string(v->as_string());
}

}  // namespace

MCPTool MCPTool::from_mcp(const mcp::Tool& tool) {
  return MCPTool{tool.name, tool.description, tool.inputSchema, tool.annotations};
}

MCPTool MCPTool::from_json(const host::Json& value) { return from_mcp(mcp::Tool::from_json(value)); }

host::JsonObject MCPTool::to_json() const {
  mcp::Tool t;
  t.name = name;
  t.description = description;
  t.inputSchema = inputSchema;
  t.annotations = annotations;
  return t.to_json();
}

MCPResourceAnnotations MCPResourceAnnotations::from_json(const host::Json& value) {
  if (!value.is_object()) throw host::ValidationError("MCPResourceAnnotations: must be an object");
  std::string problems;
  MCPResourceAnnotations out;
  out.server = optional_text(value.as_object(), "server", problems);
  if (!problems.empty()) throw host::ValidationError("MCPResourceAnnotations: " + problems);
  for (const auto& member : value.as_object())
    if (member.key() != "server") out.extra.emplace(member.key(), member.value());
  return out;
}

host::JsonObject MCPResourceAnnotations::model_dump() const {
  host::JsonObject out{{"server", server ? host::Json(*server) : host::Json(nullptr)}};
  for (const auto& member : extra) out.emplace(member.key(), member.value());
  return out;
}

MCPResource MCPResource::from_mcp(const mcp::Resource& resource) {
  MCPResource out{resource.uri, resource.name, resource.description, resource.mimeType, std::nullopt};
  if (resource.annotations) out.annotations = MCPResourceAnnotations::from_json(*resource.annotations);
  return out;
}

MCPResource MCPResource::from_json(const host::Json& value) {
  if (!value.is_object()) throw host::ValidationError("MCPResource: must be an object");
  const auto& o = value.as_object();
  std::string problems;
  MCPResource out;
  auto required = [&](std::string_view key) {
    auto text = optional_text(o, key, problems);
    if (!text && !host::find(o, key)) problems += (problems.empty() ? "" : "; ") + std::string(key) + ": field required";
    return text.value_or("");
  };
  out.uri = required("uri");
  out.name = required("name");
  out.description = optional_text(o, "description", problems);
  out.mime_type = o.contains("mimeType") ? optional_text(o, "mimeType", problems) : optional_text(o, "mime_type", problems);
  if (const host::Json* a = host::find(o, "annotations"); a && !a->is_null()) {
    if (a->is_object())
      out.annotations = MCPResourceAnnotations::from_json(*a);
    else
      problems += (problems.empty() ? "" : "; ") + std::string("annotations: must be an object");
  }
  if (!problems.empty()) throw host::ValidationError("MCPResource: " + problems);
  return out;
}

host::JsonObject MCPResource::to_json() const {
  host::JsonObject out{{"uri", uri}, {"name", name}};
  if (description) out["description"] = *description;
  if (mime_type) out["mimeType"] = *mime_type;
  if (annotations) out["annotations"] = annotations->model_dump();
  return out;
}

}  // namespace tavren_tools
