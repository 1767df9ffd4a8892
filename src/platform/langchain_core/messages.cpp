/*
 * Converts chat messages between typed objects and their JSON form, and adds streamed chunks
 * together. Reading starts in message_from_json, which picks the class by "type" and passes the
 * object to that class's from_json; the shared fields are then read by read_common and the extra
 * ones by read_ai or ToolMessage::read. Writing runs the other way, with write_common first and
 * the extra keys after it. Key order matters, because is_exact_message_json compares keys by
 * position.
 */
#include "platform/langchain_core/messages.hpp"

#include <iterator>
#include <span>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace langchain_core {

namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A missing key and an explicit null both give nullopt; any other non-text value throws with the
// key's name.
std::optional<std::string> read_optional_text(const JsonObject& in, std::string_view key) {
  const Json* v = in.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw host::ValueError("Message field '" + std::string(key) + "' must be a string");
  return std::string(v->get_string());
}

// Moves out of a mutable value, copies a const one.
Json take(Json& v) { return std::move(v); }
Json take(const Json& v) { return v; }
JsonObject take(JsonObject& v) { return std::move(v); }
JsonObject take(const JsonObject& v) { return v; }

// The constness of the input carries through if_contains to take, so one template serves both the
// copying and the moving readers. A missing or null field becomes an empty object.
template <class Object>
JsonObject take_object(Object& in, std::string_view key) {
  auto* v = in.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) throw host::ValueError("Message field '" + std::string(key) + "' must be an object");
  return take(v->get_object());
}

// Adds the numbers of one map into another, going down into nested maps. For example
// {"a":3,"d":{"x":1}} plus {"a":4,"d":{"x":2,"y":5}} becomes {"a":7,"d":{"x":3,"y":5}}.
void add_counts(JsonObject& into, const JsonObject& from) {
  for (const auto& [key, value] : from) {
    Json* mine = into.if_contains(key);
    if (value.is_object()) {
      // With no map on this side there is nothing to add to, so the whole incoming map is copied
      // over whatever was there.
      if (!mine || !mine->is_object()) {
        into[key] = value;
      } else {
        add_counts(mine->get_object(), value.get_object());
      }
    } else if (value.is_number()) {
      if (mine && mine->is_number()) {
        // One double makes the sum a double; two integers stay integers, so token counts are not
        // printed with a fraction.
        if (mine->is_double() || value.is_double())
          *mine = mine->to_number<double>() + value.to_number<double>();
        else
          *mine = mine->to_number<std::int64_t>() + value.to_number<std::int64_t>();
      } else {
        into[key] = value;
      }
    } else if (!mine) {
      // Texts, lists, booleans and nulls cannot be summed, so a value already present stays, even
      // if it is null.
      into[key] = value;
    }
  }
}

}  // namespace

std::string BaseMessage::text() const {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content.get_array()) {
      if (part.is_string()) {
        out += part.get_string();
      } else if (part.is_object()) {
        const auto& obj = part.get_object();
        const Json* kind = obj.if_contains("type");
        const Json* text = obj.if_contains("text");
        // A part without "type" counts as text, but one with another type is skipped even if it
        // has a "text" field. So ["a", {"text":"b"}, {"type":"image","text":"c"}] gives "ab".
        if (text && text->is_string() && (!kind || (kind->is_string() && kind->get_string() == "text")))
          out += text->get_string();
      }
    }
  }
  return out;
}

// The order of these calls is the key order of the JSON form. A key added or moved here needs the
// same change in the common table of is_exact_message_json.
void BaseMessage::write_common(JsonObject& out) const {
  out.emplace("type", type());
  out.emplace("content", content);
  out.emplace("additional_kwargs", additional_kwargs);
  out.emplace("response_metadata", response_metadata);
  out.emplace("name", optional_text(name));
  out.emplace("id", optional_text(id));
}

// With a mutable input each field is moved out as it is read, so the caller must not use those
// fields afterwards, not even when a later field throws.
template <class Object>
void BaseMessage::read_common(Object& in) {
  auto* c = in.if_contains("content");
  // Missing or null content becomes an empty text, so the check below rejects just numbers,
  // booleans and objects.
  content = (c && !c->is_null()) ? take(*c) : Json("");
  if (!content.is_string() && !content.is_array())
    throw host::ValueError("Message content must be a string or a list of content parts");
  additional_kwargs = take_object(in, "additional_kwargs");
  response_metadata = take_object(in, "response_metadata");
  name = read_optional_text(in, "name");
  id = read_optional_text(in, "id");
}

JsonObject BaseMessage::to_json() const {
  JsonObject out;
  write_common(out);
  return out;
}

// The parameter has a name and is therefore an lvalue inside, so Object is deduced as a plain
// JsonObject and the fields are moved. The const overload deduces const JsonObject and copies.
SystemMessage SystemMessage::from_json(JsonObject&& json) {
  SystemMessage m;
  m.read_common(json);
  return m;
}

SystemMessage SystemMessage::from_json(const JsonObject& json) {
  SystemMessage m;
  m.read_common(json);
  return m;
}

HumanMessage HumanMessage::from_json(JsonObject&& json) {
  HumanMessage m;
  m.read_common(json);
  return m;
}

HumanMessage HumanMessage::from_json(const JsonObject& json) {
  HumanMessage m;
  m.read_common(json);
  return m;
}

JsonObject AIMessage::to_json() const {
  JsonObject out;
  write_common(out);
  JsonArray calls;
  calls.reserve(tool_calls.size());
  for (const auto& call : tool_calls) calls.emplace_back(call);
  out.emplace("tool_calls", std::move(calls));
  out.emplace("usage_metadata", usage_metadata ? Json(*usage_metadata) : Json(nullptr));
  return out;
}

// Reads the shared fields first, then the AI ones. Tool-call records are only checked to be
// objects; their keys are not looked at.
template <class Object>
void AIMessage::read_ai(Object& in) {
  read_common(in);
  tool_calls.clear();
  if (auto* calls = in.if_contains("tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) throw host::ValueError("Message field 'tool_calls' must be a list");
    tool_calls.reserve(calls->get_array().size());
    for (auto& call : calls->get_array()) {
      if (!call.is_object()) throw host::ValueError("A tool call must be an object");
      tool_calls.push_back(take(call.get_object()));
    }
  }
  if (auto* usage = in.if_contains("usage_metadata"); usage && !usage->is_null()) {
    if (!usage->is_object()) throw host::ValueError("Message field 'usage_metadata' must be an object");
    usage_metadata = take(usage->get_object());
  } else {
    usage_metadata.reset();
  }
}

AIMessage AIMessage::from_json(JsonObject&& json) {
  AIMessage m;
  m.read_ai(json);
  return m;
}

AIMessage AIMessage::from_json(const JsonObject& json) {
  AIMessage m;
  m.read_ai(json);
  return m;
}

// "type" is not read here: the class alone decides what type() returns and what is written back.
AIMessageChunk AIMessageChunk::from_json(JsonObject&& json) {
  AIMessageChunk m;
  m.read_ai(json);
  return m;
}

AIMessageChunk AIMessageChunk::from_json(const JsonObject& json) {
  AIMessageChunk m;
  m.read_ai(json);
  return m;
}

// Chunks must be added in stream order, since texts, parts and tool calls are appended and later
// metadata overwrites earlier metadata.
AIMessageChunk& AIMessageChunk::operator+=(const AIMessageChunk& other) {
  if (content.is_string() && other.content.is_string()) {
    content.get_string().append(other.content.get_string());
  } else {
    // If either side is a list, the result is a list and a plain text turns into a text part: "Hi"
    // plus [p] gives [{"type":"text","text":"Hi"}, p]. An empty text adds no part.
    JsonArray parts;
    auto append = [&parts](const Json& c) {
      if (c.is_array()) {
        for (const Json& p : c.get_array()) parts.push_back(p);
      } else if (c.is_string() && !c.get_string().empty()) {
        parts.push_back(JsonObject{{"type", "text"}, {"text", c}});
      }
    };
    append(content);
    append(other.content);
    content = std::move(parts);
  }
  for (const auto& call : other.tool_calls) tool_calls.push_back(call);
  if (other.usage_metadata) {
    // The first usage map is taken as it is; later ones are summed onto it.
    usage_metadata = usage_metadata ? add_usage(*usage_metadata, *other.usage_metadata) : *other.usage_metadata;
  }
  for (const auto& [k, v] : other.response_metadata) response_metadata[k] = v;
  for (const auto& [k, v] : other.additional_kwargs) additional_kwargs[k] = v;
  // The first id and name seen are kept, unlike the metadata above, where the last value wins.
  if (!id && other.id) id = other.id;
  if (!name && other.name) name = other.name;
  return *this;
}

// Copying just the AIMessage part drops the chunk type, so the result reports and writes "ai".
AIMessage AIMessageChunk::to_message() const { return AIMessage(static_cast<const AIMessage&>(*this)); }

Json tool_message_content(Json value) {
  if (value.is_string() || value.is_array()) return value;
  return Json(host::py_str(value));
}

ToolMessage::ToolMessage(Json content_, std::string tool_call_id_)
    : BaseMessage(tool_message_content(std::move(content_))), tool_call_id(std::move(tool_call_id_)) {}

JsonObject ToolMessage::to_json() const {
  JsonObject out;
  write_common(out);
  out.emplace("tool_call_id", tool_call_id);
  out.emplace("artifact", artifact);
  out.emplace("status", status);
  out.emplace("tool_calls", tool_calls);
  return out;
}

template <class Object>
ToolMessage ToolMessage::read(Object& json) {
  // read_common would reject such content, so it is replaced by its text form in a copy, which is
  // then read instead. The new content is a text, so the recursion goes one level deep. Null is
  // left out because read_common turns it into an empty text.
  if (const Json* c = json.if_contains("content"); c && !c->is_null() && !c->is_string() && !c->is_array()) {
    JsonObject coerced = json;
    coerced["content"] = tool_message_content(*c);
    return read(coerced);
  }
  ToolMessage m;
  m.read_common(json);
  const Json* call_id = json.if_contains("tool_call_id");
  if (call_id && call_id->is_string())
    m.tool_call_id = std::string(call_id->get_string());
  else if (call_id && !call_id->is_null())
    throw host::ValueError("Message field 'tool_call_id' must be a string");
  if (auto* a = json.if_contains("artifact")) m.artifact = take(*a);
  // A status that is missing or not a text leaves the default "success"; any text is accepted.
  if (const Json* s = json.if_contains("status"); s && s->is_string()) m.status = std::string(s->get_string());
  if (auto* t = json.if_contains("tool_calls")) m.tool_calls = take(*t);
  return m;
}

ToolMessage ToolMessage::from_json(JsonObject&& json) { return read(json); }
ToolMessage ToolMessage::from_json(const JsonObject& json) { return read(json); }

namespace {

// Forwarding keeps the caller's value category, so an rvalue object reaches the moving from_json
// and a const one the copying one. A missing or non-text "type" leaves kind empty and ends in the
// throw.
template <class Object>
MessagePtr read_message(Object&& obj) {
  const Json* type = obj.if_contains("type");
  std::string kind = type && type->is_string() ? std::string(type->get_string()) : std::string();
  if (kind == "human") return std::make_shared<HumanMessage>(HumanMessage::from_json(std::forward<Object>(obj)));
  if (kind == "ai") return std::make_shared<AIMessage>(AIMessage::from_json(std::forward<Object>(obj)));
  if (kind == "tool") return std::make_shared<ToolMessage>(ToolMessage::from_json(std::forward<Object>(obj)));
  if (kind == "system") return std::make_shared<SystemMessage>(SystemMessage::from_json(std::forward<Object>(obj)));
  if (kind == "AIMessageChunk")
    return std::make_shared<AIMessageChunk>(AIMessageChunk::from_json(std::forward<Object>(obj)));
  throw host::ValueError("Unknown message type: '" + kind + "'");
}

}  // namespace

MessagePtr message_from_json(const Json& json) {
  if (!json.is_object()) throw host::ValueError("A message must be a JSON object");
  return read_message(json.get_object());
}

MessagePtr message_from_json(Json&& json) {
  if (!json.is_object()) throw host::ValueError("A message must be a JSON object");
  return read_message(std::move(json.get_object()));
}

namespace {

bool text_or_null(const Json& v) { return v.is_string() || v.is_null(); }

}  // namespace

// Checks positions rather than looking keys up, so an object with the right keys in another order
// is not exact. Artifact and the tool message's "tool_calls" may hold any value and are not
// checked.
bool is_exact_message_json(const JsonObject& json) noexcept {
  static constexpr std::string_view common[] = {"type", "content", "additional_kwargs", "response_metadata", "name", "id"};
  static constexpr std::string_view ai[] = {"tool_calls", "usage_metadata"};
  static constexpr std::string_view tool[] = {"tool_call_id", "artifact", "status", "tool_calls"};
  const Json* type = json.if_contains("type");
  if (!type || !type->is_string()) return false;
  std::string_view kind = type->get_string();
  std::span<const std::string_view> extra;
  if (kind == "ai" || kind == "AIMessageChunk")
    extra = ai;
  else if (kind == "tool")
    extra = tool;
  else if (kind != "human" && kind != "system")
    return false;
  // Expects 6 keys for human and system, 8 for the AI kinds and 10 for tool. Equal sizes also keep
  // the iterator below from running past the end.
  if (json.size() != std::size(common) + extra.size()) return false;
  auto it = json.begin();
  for (std::string_view key : common)
    if ((it++)->key() != key) return false;
  for (std::string_view key : extra)
    if ((it++)->key() != key) return false;
  // The second walk checks values. It starts on "type" and steps forward before each check, so the
  // checks must follow the key order of the tables.
  it = json.begin();
  const Json& content = (++it)->value();
  if (!content.is_string() && !content.is_array()) return false;
  if (!(++it)->value().is_object() || !(++it)->value().is_object()) return false;
  if (!text_or_null((++it)->value()) || !text_or_null((++it)->value())) return false;
  if (kind == "tool") {
    // The first step lands on "tool_call_id"; the double step then passes over "artifact" to reach
    // "status".
    return (++it)->value().is_string() && (++++it)->value().is_string();
  }
  // Only the AI kinds have two extra keys: tool has returned above, and human and system have
  // none.
  if (extra.size() == 2) {
    const Json& calls = (++it)->value();
    if (!calls.is_array()) return false;
    for (const Json& c : calls.get_array())
      if (!c.is_object()) return false;
    const Json& usage = (++it)->value();
    return usage.is_object() || usage.is_null();
  }
  return true;
}

// Null gives an empty list. One bad element throws, so no partial list is returned.
std::vector<MessagePtr> messages_from_json(const Json& json) {
  std::vector<MessagePtr> out;
  if (json.is_null()) return out;
  if (json.is_object()) {
    out.push_back(message_from_json(json));
    return out;
  }
  if (!json.is_array()) throw host::ValueError("Messages must be a JSON list");
  out.reserve(json.get_array().size());
  for (const Json& m : json.get_array()) out.push_back(message_from_json(m));
  return out;
}

JsonArray messages_to_json(const std::vector<MessagePtr>& messages) {
  JsonArray out;
  out.reserve(messages.size());
  // Each pointer is dereferenced, so the list must hold no null messages.
  for (const auto& m : messages) out.emplace_back(m->to_json());
  return out;
}

JsonObject make_tool_call(std::string name, JsonObject args, Json id) {
  JsonObject out;
  out.emplace("name", std::move(name));
  out.emplace("args", std::move(args));
  out.emplace("id", std::move(id));
  return out;
}

// For example 12 input and 5 output tokens give a total of 17.
JsonObject make_usage_metadata(std::int64_t input_tokens, std::int64_t output_tokens) {
  return JsonObject{{"input_tokens", input_tokens},
                    {"output_tokens", output_tokens},
                    {"total_tokens", input_tokens + output_tokens}};
}

// Works on a copy of left, so both arguments stay unchanged and keys found only in right are
// added.
JsonObject add_usage(const JsonObject& left, const JsonObject& right) {
  JsonObject out = left;
  add_counts(out, right);
  return out;
}

}  // namespace langchain_core
