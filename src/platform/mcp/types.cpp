/*
 * Converts the MCP records between JSON and C++ structs. A read function wraps its value in a
 * RecordReader, takes the modelled members by wire name and puts the others in extra; a bad field
 * adds an entry to the caller's error list and leaves the record partly filled. The from_json
 * functions, directly or through host::read_record, start with an empty list and raise once
 * reading is over. Nested records get a longer path and the same list, so one exception covers
 * faults at different depths. In the other direction, to_json omits unset optionals and adds extra
 * last.
 */
#include "platform/mcp/types.hpp"

#include "host/record_reader.hpp"

namespace mcp {

using host::put_extra;
using host::RecordReader;

// ---- Implementation, capabilities, initialize ------------------------------------------------

Implementation Implementation::read(const host::Json& value, std::string path, std::vector<std::string>& errors) {
  RecordReader r(value, std::move(path), errors);
  Implementation out;
  out.name = r.required_string("name");
  out.version = r.required_string("version");
  out.title = r.optional_string("title");
  // Names listed here are the ones kept out of extra: {"name": "a", "version": "1", "icons": []}
  // leaves just "icons" there. A member newly read above must join this list too, or it would be
  // held twice, in its field and in extra.
  out.extra = r.extra({"name", "version", "title"});
  return out;
}

// Entry point for a standalone value. It hands read to host::read_record, so the fields are listed
// in one place for both standalone and nested use.
Implementation Implementation::from_json(const host::Json& value) {
  return host::read_record<Implementation>(host::RecordErrorStyle::one_line, "Implementation",
                                           value, &Implementation::read);
}

host::JsonObject Implementation::to_json() const {
  host::JsonObject out{{"name", name}, {"version", version}};
  host::put_if(out, "title", title);
  put_extra(out, extra);
  return out;
}

// Each capability is read as an object and not as a flag, because its presence is the signal:
// {"tools": {}} sets tools to an empty object, while {} leaves it unset. Test the optional, not
// whether the object has members.
ServerCapabilities ServerCapabilities::read(const host::Json& value, std::string path,
                                            std::vector<std::string>& errors) {
  RecordReader r(value, std::move(path), errors);
  ServerCapabilities out;
  out.tools = r.optional_object("tools");
  out.resources = r.optional_object("resources");
  out.prompts = r.optional_object("prompts");
  out.logging = r.optional_object("logging");
  out.completions = r.optional_object("completions");
  out.experimental = r.optional_object("experimental");
  out.extra = r.extra({"tools", "resources", "prompts", "logging", "completions", "experimental"});
  return out;
}

host::JsonObject ServerCapabilities::to_json() const {
  host::JsonObject out;
  host::put_if(out, "experimental", experimental);
  host::put_if(out, "logging", logging);
  host::put_if(out, "completions", completions);
  host::put_if(out, "prompts", prompts);
  host::put_if(out, "resources", resources);
  host::put_if(out, "tools", tools);
  put_extra(out, extra);
  return out;
}

// Reads the whole reply with one error list, so a missing protocolVersion and a bad serverInfo are
// reported together. Both nested records are required, though their own readers cannot notice that
// they are absent; that is checked here.
InitializeResult InitializeResult::from_json(const host::Json& value) {
  std::vector<std::string> errors;
  RecordReader r(value, "", errors);
  InitializeResult out;
  out.protocolVersion = r.required_string("protocolVersion");
  // raw is dereferenced only after has has confirmed the member. The is_object guard keeps a value
  // that is no object at all from also collecting a "field required" entry for this member. The
  // literal path is enough because this record is read at the root, where the path is empty.
  if (r.has("capabilities"))
    out.capabilities = ServerCapabilities::read(*r.raw("capabilities"), "capabilities", errors);
  else if (r.is_object())
    r.error("capabilities", "field required");
  if (r.has("serverInfo"))
    out.serverInfo = Implementation::read(*r.raw("serverInfo"), "serverInfo", errors);
  else if (r.is_object())
    r.error("serverInfo", "field required");
  out.instructions = r.optional_string("instructions");
  out.extra = r.extra({"protocolVersion", "capabilities", "serverInfo", "instructions"});
  // Must come after the last read: the nested readers only append to errors, and raising earlier
  // would hide the later faults. Until this call passes, out may hold default values in place of
  // bad fields.
  host::raise_if_invalid(host::RecordErrorStyle::one_line, "InitializeResult", errors);
  return out;
}

host::JsonObject InitializeResult::to_json() const {
  host::JsonObject out{{"protocolVersion", protocolVersion},
                       {"capabilities", capabilities.to_json()},
                       {"serverInfo", serverInfo.to_json()}};
  host::put_if(out, "instructions", instructions);
  put_extra(out, extra);
  return out;
}

// ---- Tools -----------------------------------------------------------------------------------

ToolAnnotations ToolAnnotations::read(const host::Json& value, std::string path, std::vector<std::string>& errors) {
  RecordReader r(value, std::move(path), errors);
  ToolAnnotations out;
  out.title = r.optional_string("title");
  out.readOnlyHint = r.optional_bool("readOnlyHint");
  // The hints stay optional so that false and absent remain distinct: {"destructiveHint": false}
  // is written back as false, while a missing hint is not written at all.
  out.destructiveHint = r.optional_bool("destructiveHint");
  out.idempotentHint = r.optional_bool("idempotentHint");
  out.openWorldHint = r.optional_bool("openWorldHint");
  out.extra = r.extra({"title", "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"});
  return out;
}

host::JsonObject ToolAnnotations::to_json() const {
  host::JsonObject out;
  host::put_if(out, "title", title);
  host::put_if(out, "readOnlyHint", readOnlyHint);
  host::put_if(out, "destructiveHint", destructiveHint);
  host::put_if(out, "idempotentHint", idempotentHint);
  host::put_if(out, "openWorldHint", openWorldHint);
  put_extra(out, extra);
  return out;
}

// Differs from to_json in its unset fields: with just title "x" set, this gives five members, four
// of them null, where to_json gives one. Use to_json when absence has to stay absence.
host::JsonObject ToolAnnotations::model_dump() const {
  // Both branches are made host::Json explicitly, since the two arms of a conditional need a
  // common type; the generic parameter lets it take the string and the bool optionals alike.
  auto field = [](const auto& v) -> host::Json { return v ? host::Json(*v) : host::Json(nullptr); };
  host::JsonObject out{{"title", field(title)},
                       {"readOnlyHint", field(readOnlyHint)},
                       {"destructiveHint", field(destructiveHint)},
                       {"idempotentHint", field(idempotentHint)},
                       {"openWorldHint", field(openWorldHint)}};
  put_extra(out, extra);
  return out;
}

Tool Tool::read(const host::Json& value, std::string path, std::vector<std::string>& errors) {
  RecordReader r(value, std::move(path), errors);
  Tool out;
  out.name = r.required_string("name");
  out.title = r.optional_string("title");
  out.description = r.optional_string("description");
  out.inputSchema = r.required_object("inputSchema");
  out.outputSchema = r.optional_object("outputSchema");
  // annotations stays unset when the member is absent, unlike an empty ToolAnnotations, so to_json
  // does not invent an "annotations" object. The child path places a bad hint under this tool in
  // the error text.
  if (r.has("annotations")) out.annotations = ToolAnnotations::read(*r.raw("annotations"), r.child("annotations"), errors);
  out.extra = r.extra({"name", "title", "description", "inputSchema", "outputSchema", "annotations"});
  return out;
}

Tool Tool::from_json(const host::Json& value) {
  return host::read_record<Tool>(host::RecordErrorStyle::one_line, "Tool", value, &Tool::read);
}

host::JsonObject Tool::to_json() const {
  host::JsonObject out{{"name", name}};
  host::put_if(out, "title", title);
  host::put_if(out, "description", description);
  // Assigned without a condition because the schema is required on reading; a tool whose schema is
  // empty still writes "inputSchema": {}.
  out["inputSchema"] = inputSchema;
  host::put_if(out, "outputSchema", outputSchema);
  if (annotations) out["annotations"] = annotations->to_json();
  put_extra(out, extra);
  return out;
}

// ---- Resource contents -----------------------------------------------------------------------

host::JsonObject TextResourceContents::to_json() const {
  host::JsonObject out{{"uri", uri}};
  host::put_if(out, "mimeType", mimeType);
  out["text"] = text;
  put_extra(out, extra);
  return out;
}

host::JsonObject BlobResourceContents::to_json() const {
  host::JsonObject out{{"uri", uri}};
  host::put_if(out, "mimeType", mimeType);
  out["blob"] = blob;
  put_extra(out, extra);
  return out;
}

// Chooses the alternative from the members present, as the JSON carries no tag for it. A failing
// read still returns a value, so callers must look at errors before they use it.
ResourceContents read_resource_contents(const host::Json& value, std::string path, std::vector<std::string>& errors) {
  RecordReader r(value, std::move(path), errors);
  // Blob is chosen only when text is absent. With both present the text form wins and "blob" ends
  // up in extra, to be written out again; with neither, the text reader below runs and the missing
  // field is reported as "text".
  if (r.has("blob") && !r.has("text")) {
    BlobResourceContents out;
    out.uri = r.required_string("uri");
    out.mimeType = r.optional_string("mimeType");
    out.blob = r.required_string("blob");
    out.extra = r.extra({"uri", "mimeType", "blob"});
    return out;
  }
  TextResourceContents out;
  out.uri = r.required_string("uri");
  out.mimeType = r.optional_string("mimeType");
  out.text = r.required_string("text");
  out.extra = r.extra({"uri", "mimeType", "text"});
  return out;
}

ResourceContents resource_contents_from_json(const host::Json& value) {
  std::vector<std::string> errors;
  ResourceContents out = read_resource_contents(value, "", errors);
  host::raise_if_invalid(host::RecordErrorStyle::one_line, "ResourceContents", errors);
  return out;
}

// The visitor is compiled for each alternative, so a type added to ResourceContents needs a
// to_json member or this stops compiling.
host::JsonObject to_json(const ResourceContents& contents) {
  return std::visit([](const auto& c) { return c.to_json(); }, contents);
}

const std::string& uri_of(const ResourceContents& contents) {
  // The explicit return type matters: plain auto would deduce std::string, and uri_of would return
  // a reference to a temporary copy. As written, the reference points into contents and is good
  // only while that object lives unchanged.
  return std::visit([](const auto& c) -> const std::string& { return c.uri; }, contents);
}

// ---- Content blocks --------------------------------------------------------------------------

host::JsonObject TextContent::to_json() const {
  // The tag is a constant of the struct's type and not a stored field; read_content_block leaves
  // "type" out of extra, so it is written from here alone.
  host::JsonObject out{{"type", "text"}, {"text", text}};
  put_extra(out, extra);
  return out;
}

host::JsonObject ImageContent::to_json() const {
  host::JsonObject out{{"type", "image"}, {"data", data}, {"mimeType", mimeType}};
  put_extra(out, extra);
  return out;
}

host::JsonObject AudioContent::to_json() const {
  host::JsonObject out{{"type", "audio"}, {"data", data}, {"mimeType", mimeType}};
  put_extra(out, extra);
  return out;
}

host::JsonObject ResourceLink::to_json() const {
  host::JsonObject out{{"type", "resource_link"}, {"uri", uri}, {"name", name}};
  host::put_if(out, "description", description);
  host::put_if(out, "mimeType", mimeType);
  put_extra(out, extra);
  return out;
}

host::JsonObject EmbeddedResource::to_json() const {
  // Qualified because the member to_json hides the namespace's overloads inside this class; the
  // unqualified name would find only the member, which takes no argument.
  host::JsonObject out{{"type", "resource"}, {"resource", mcp::to_json(resource)}};
  put_extra(out, extra);
  return out;
}

// Dispatches on "type" and reads the fields of that alternative. Faults go to errors and some
// block is still returned, which lets CallToolResult carry on with the items after a bad one.
ContentBlock read_content_block(const host::Json& value, std::string path, std::vector<std::string>& errors) {
  RecordReader r(value, path, errors);
  std::string type = r.required_string("type");
  // Image and audio have the same three members, so they are read once and differ only in the
  // struct built. The braces fill data, mimeType and extra in declaration order; the first two are
  // both strings, so swapping them would still compile.
  if (type == "image" || type == "audio") {
    std::string data = r.required_string("data");
    std::string mime = r.required_string("mimeType");
    host::JsonObject extra = r.extra({"type", "data", "mimeType"});
    if (type == "image") return ImageContent{std::move(data), std::move(mime), std::move(extra)};
    return AudioContent{std::move(data), std::move(mime), std::move(extra)};
  }
  if (type == "resource_link") {
    ResourceLink out;
    out.uri = r.required_string("uri");
    out.name = r.required_string("name");
    out.description = r.optional_string("description");
    out.mimeType = r.optional_string("mimeType");
    out.extra = r.extra({"type", "uri", "name", "description", "mimeType"});
    return out;
  }
  if (type == "resource") {
    EmbeddedResource out;
    if (r.has("resource"))
      out.resource = read_resource_contents(*r.raw("resource"), r.child("resource"), errors);
    else if (r.is_object())
      r.error("resource", "field required");
    out.extra = r.extra({"type", "resource"});
    return out;
  }
  // An empty type adds no entry here, which avoids a second message when required_string has
  // already reported the member. A type such as "video" is reported by name.
  if (r.is_object() && type != "text" && !type.empty())
    r.error("type", "unknown content type '" + type + "'");
  // Serves both "text" and the fallback for an unknown type. The text member is demanded only for
  // real text blocks, so {"type": "video"} yields the type error without a misleading one about
  // text.
  TextContent out;
  if (type == "text") out.text = r.required_string("text");
  out.extra = r.extra({"type", "text"});
  return out;
}

ContentBlock content_block_from_json(const host::Json& value) {
  std::vector<std::string> errors;
  ContentBlock out = read_content_block(value, "", errors);
  host::raise_if_invalid(host::RecordErrorStyle::one_line, "ContentBlock", errors);
  return out;
}

host::JsonObject to_json(const ContentBlock& block) {
  return std::visit([](const auto& c) { return c.to_json(); }, block);
}

// ---- Results ---------------------------------------------------------------------------------

CallToolResult CallToolResult::from_json(const host::Json& value) {
  std::vector<std::string> errors;
  RecordReader r(value, "", errors);
  CallToolResult out;
  // A null pointer means there is no usable array; the loop is skipped and the remaining members
  // are still checked before the raise at the end.
  if (const host::JsonArray* items = r.required_array("content")) {
    std::size_t i = 0;
    // The index goes into the path and counts from 0, so a fault in the second block is reported
    // under content index 1. Order is kept, and bad blocks are pushed too, since the result is
    // discarded if errors is not empty.
    for (const auto& item : *items) out.content.push_back(read_content_block(item, r.child("content", i++), errors));
  }
  out.structuredContent = r.optional_object("structuredContent");
  out.isError = r.optional_bool("isError", false);
  out.extra = r.extra({"content", "structuredContent", "isError"});
  host::raise_if_invalid(host::RecordErrorStyle::one_line, "CallToolResult", errors);
  return out;
}

host::JsonObject CallToolResult::to_json() const {
  host::JsonArray items;
  for (const auto& block : content) items.push_back(mcp::to_json(block));
  host::JsonObject out{{"content", std::move(items)}};
  host::put_if(out, "structuredContent", structuredContent);
  // Written even when false, so a result that came without "isError" gains "isError": false when
  // it is written back.
  out["isError"] = isError;
  put_extra(out, extra);
  return out;
}

CallToolResult CallToolResult::text(std::string text, bool is_error) {
  CallToolResult out;
  // The second initializer is the empty extra. An error made this way is an ordinary result with
  // isError set, not an exception.
  out.content.push_back(TextContent{std::move(text), {}});
  out.isError = is_error;
  return out;
}

Resource Resource::read(const host::Json& value, std::string path, std::vector<std::string>& errors) {
  RecordReader r(value, std::move(path), errors);
  Resource out;
  out.uri = r.required_string("uri");
  out.name = r.required_string("name");
  out.title = r.optional_string("title");
  out.description = r.optional_string("description");
  out.mimeType = r.optional_string("mimeType");
  out.size = r.optional_int("size");
  out.annotations = r.optional_object("annotations");
  out.extra = r.extra({"uri", "name", "title", "description", "mimeType", "size", "annotations"});
  return out;
}

Resource Resource::from_json(const host::Json& value) {
  return host::read_record<Resource>(host::RecordErrorStyle::one_line, "Resource", value,
                                     &Resource::read);
}

host::JsonObject Resource::to_json() const {
  host::JsonObject out{{"uri", uri}, {"name", name}};
  host::put_if(out, "title", title);
  host::put_if(out, "description", description);
  host::put_if(out, "mimeType", mimeType);
  host::put_if(out, "size", size);
  host::put_if(out, "annotations", annotations);
  put_extra(out, extra);
  return out;
}

namespace {

// One page of a listing: the items under `key`, read with `read_item`, and the cursor of the next.
template <class Item, class ReadItem>
std::vector<Item> read_items(RecordReader& r, std::string_view key, ReadItem read_item) {
  std::vector<Item> out;
  if (const host::JsonArray* items = r.required_array(key)) {
    std::size_t i = 0;
    // Items append to the same list the page reader uses, reached through r.errors(), so faults in
    // several items and in the page itself surface in one exception.
    for (const auto& item : *items) out.push_back(read_item(item, r.child(key, i++), r.errors()));
  }
  return out;
}

template <class Items, class Write>
host::JsonArray write_items(const Items& items, Write write) {
  host::JsonArray out;
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// Shared by the paged listings. The member pointer gives both Result and Item, and Item must have
// a static read with the usual three parameters. The key serves twice, to find the array and to
// keep it out of extra.
template <class Result, class Item>
Result read_page(const host::Json& value, std::string_view record, std::string_view key,
                 std::vector<Item> Result::*items) {
  std::vector<std::string> errors;
  RecordReader r(value, "", errors);
  Result out;
  out.*items = read_items<Item>(r, key, Item::read);
  out.nextCursor = r.optional_string("nextCursor");
  out.extra = r.extra({key, "nextCursor"});
  host::raise_if_invalid(host::RecordErrorStyle::one_line, record, errors);
  return out;
}

// Counterpart of read_page; pass the same key and member pointer to both, or a listing will not
// read back what it wrote. An empty listing still writes its array, and an unset cursor writes no
// member.
template <class Result, class Item>
host::JsonObject write_page(const Result& page, std::string_view key, std::vector<Item> Result::*items) {
  host::JsonObject out{{key, write_items(page.*items, [](const Item& i) { return i.to_json(); })}};
  host::put_if(out, "nextCursor", page.nextCursor);
  put_extra(out, page.extra);
  return out;
}

}  // namespace

ListToolsResult ListToolsResult::from_json(const host::Json& value) {
  return read_page(value, "ListToolsResult", "tools", &ListToolsResult::tools);
}

host::JsonObject ListToolsResult::to_json() const { return write_page(*this, "tools", &ListToolsResult::tools); }

ListResourcesResult ListResourcesResult::from_json(const host::Json& value) {
  return read_page(value, "ListResourcesResult", "resources", &ListResourcesResult::resources);
}

host::JsonObject ListResourcesResult::to_json() const {
  return write_page(*this, "resources", &ListResourcesResult::resources);
}

// Not built on read_page: the items are a variant with no static read, so the free function is
// passed instead, and this record has no cursor. A "nextCursor" in the input would simply land in
// extra.
ReadResourceResult ReadResourceResult::from_json(const host::Json& value) {
  std::vector<std::string> errors;
  RecordReader r(value, "", errors);
  ReadResourceResult out;
  out.contents = read_items<ResourceContents>(r, "contents", read_resource_contents);
  out.extra = r.extra({"contents"});
  host::raise_if_invalid(host::RecordErrorStyle::one_line, "ReadResourceResult", errors);
  return out;
}

host::JsonObject ReadResourceResult::to_json() const {
  host::JsonObject out{{"contents", write_items(contents, [](const ResourceContents& c) { return mcp::to_json(c); })}};
  put_extra(out, extra);
  return out;
}

}  // namespace mcp
