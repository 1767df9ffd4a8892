#include "platform/a2a/agent_card.hpp"

#include "host/record_reader.hpp"

namespace a2a {

namespace {

host::JsonArray string_array(const std::vector<std::string>& values) {
  host::JsonArray a;
  for (const auto& v : values) a.emplace_back(v);
  return a;
}

AgentSkill read_skill(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  AgentSkill s;
  if (!r.is_object()) return s;
  s.id = r.required_string("id");
  s.name = r.required_string("name");
  s.description = r.required_string("description");
  s.tags = r.required_string_list("tags");
  s.examples = r.optional_string_list("examples");
  s.input_modes = r.optional_string_list("inputModes");
  s.output_modes = r.optional_string_list("outputModes");
  s.extra = r.extra({"id", "name", "description", "tags", "examples", "inputModes", "outputModes"});
  return s;
}

host::JsonObject skill_to_json(const AgentSkill& s) {
  host::JsonObject out;
  out["id"] = s.id;
  out["name"] = s.name;
  out["description"] = s.description;
  out["tags"] = string_array(s.tags);
  host::put_if(out, "examples", s.examples);
  host::put_if(out, "inputModes", s.input_modes);
  host::put_if(out, "outputModes", s.output_modes);
  host::put_extra(out, s.extra);
  return out;
}

AgentCapabilities read_capabilities(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  AgentCapabilities c;
  if (!r.is_object()) return c;
  c.streaming = r.optional_bool("streaming");
  c.push_notifications = r.optional_bool("pushNotifications");
  c.state_transition_history = r.optional_bool("stateTransitionHistory");
  if (const host::JsonArray* extensions = r.optional_array("extensions"))
    c.extensions = *extensions;
  c.extra = r.extra({"streaming", "pushNotifications", "stateTransitionHistory", "extensions"});
  return c;
}

host::JsonObject capabilities_to_json(const AgentCapabilities& c) {
  host::JsonObject out;
  host::put_if(out, "streaming", c.streaming);
  host::put_if(out, "pushNotifications", c.push_notifications);
  host::put_if(out, "stateTransitionHistory", c.state_transition_history);
  if (c.extensions) out["extensions"] = *c.extensions;
  host::put_extra(out, c.extra);
  return out;
}

AgentInterface read_interface(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  AgentInterface i;
  i.transport = r.required_string("transport");
  i.url = r.required_string("url");
  return i;
}

AgentCard read_card(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  AgentCard card;
  if (!r.is_object()) return card;
  card.name = r.required_string("name");
  card.description = r.required_string("description");
  card.url = r.required_string("url");
  card.version = r.required_string("version");
  card.protocol_version = r.optional_string("protocolVersion").value_or(std::string(kProtocolVersion));
  card.preferred_transport = r.optional_string("preferredTransport");
  card.additional_interfaces = r.optional_list<AgentInterface>("additionalInterfaces", read_interface);
  if (r.has("provider")) {
    host::RecordReader p(*r.raw("provider"), r.child("provider"), errors);
    card.provider = AgentProvider{p.required_string("organization"), p.required_string("url")};
  }
  card.icon_url = r.optional_string("iconUrl");
  card.documentation_url = r.optional_string("documentationUrl");
  if (r.has("capabilities")) {
    card.capabilities = read_capabilities(*r.raw("capabilities"), r.child("capabilities"), errors);
  } else {
    r.error("capabilities", "field required");
  }
  card.security_schemes = r.optional_object("securitySchemes");
  if (const host::JsonArray* security = r.optional_array("security")) card.security = *security;
  card.default_input_modes = r.required_string_list("defaultInputModes");
  card.default_output_modes = r.required_string_list("defaultOutputModes");
  card.skills = r.required_list<AgentSkill>("skills", read_skill);
  card.supports_authenticated_extended_card = r.optional_bool("supportsAuthenticatedExtendedCard");
  card.extra = r.extra({"name", "description", "url", "version", "protocolVersion", "preferredTransport",
                        "additionalInterfaces", "provider", "iconUrl", "documentationUrl", "capabilities",
                        "securitySchemes", "security", "defaultInputModes", "defaultOutputModes", "skills",
                        "supportsAuthenticatedExtendedCard"});
  return card;
}

}  // namespace

AgentCard AgentCard::from_json(const host::Json& value) {
  return host::read_record<AgentCard>(host::RecordErrorStyle::counted_lines, "AgentCard", value,
                                      read_card);
}

host::JsonObject AgentCard::to_json() const {
  host::JsonObject out;
  out["name"] = name;
  out["description"] = description;
  out["url"] = url;
  out["version"] = version;
  out["protocolVersion"] = protocol_version;
  host::put_if(out, "preferredTransport", preferred_transport);
  if (additional_interfaces) {
    host::JsonArray a;
    for (const auto& i : *additional_interfaces) a.emplace_back(host::JsonObject{{"transport", i.transport}, {"url", i.url}});
    out["additionalInterfaces"] = std::move(a);
  }
  if (provider) out["provider"] = host::JsonObject{{"organization", provider->organization}, {"url", provider->url}};
  host::put_if(out, "iconUrl", icon_url);
  host::put_if(out, "documentationUrl", documentation_url);
  out["capabilities"] = capabilities_to_json(capabilities);
  host::put_if(out, "securitySchemes", security_schemes);
  if (security) out["security"] = *security;
  out["defaultInputModes"] = string_array(default_input_modes);
  out["defaultOutputModes"] = string_array(default_output_modes);
  host::JsonArray s;
  for (const auto& skill : skills) s.emplace_back(skill_to_json(skill));
  out["skills"] = std::move(s);
  host::put_if(out, "supportsAuthenticatedExtendedCard", supports_authenticated_extended_card);
  host::put_extra(out, extra);
  return out;
}

}  // namespace a2a
