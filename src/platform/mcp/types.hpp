// The MCP records the library reads and writes, with their wire names. Each record reads itself
// from JSON (every bad field reported at once as host::ValidationError) and writes itself back;
// members the record does not model ("_meta", annotations of content, fields of newer protocol
// revisions) are kept in `extra` and written out again unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/json.hpp"

namespace mcp {

// The name and version one side gives for itself. Both are required on reading, while title may be
// absent. from_json raises on bad input; read only records the faults, so its result counts only
// if errors gained nothing.
struct Implementation {
  std::string name;
  std::string version;
  std::optional<std::string> title;
  host::JsonObject extra;

  static Implementation from_json(const host::Json& value);
  static Implementation read(const host::Json& value, std::string path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};

// What a server offers. Each entry is the capability's own object when declared, unset otherwise.
struct ServerCapabilities {
  std::optional<host::JsonObject> tools;
  std::optional<host::JsonObject> resources;
  std::optional<host::JsonObject> prompts;
  std::optional<host::JsonObject> logging;
  std::optional<host::JsonObject> completions;
  std::optional<host::JsonObject> experimental;
  host::JsonObject extra;

  static ServerCapabilities read(const host::Json& value, std::string path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};

// Reply to the initialize request. capabilities and serverInfo are plain members, not optionals,
// so a default-built object writes them with empty contents, whereas from_json refuses input that
// lacks either.
struct InitializeResult {
  std::string protocolVersion;
  ServerCapabilities capabilities;
  Implementation serverInfo;
  std::optional<std::string> instructions;
  host::JsonObject extra;

  static InitializeResult from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

// Each hint has three states: true, false and unset. Check that the optional holds a value before
// reading it, as an unset hint is not the same as false.
struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
  host::JsonObject extra;

  static ToolAnnotations read(const host::Json& value, std::string path, std::vector<std::string>& errors);
  // Only the fields that are set.
  host::JsonObject to_json() const;
  // Every field, unset ones as null, then the extra members.
  host::JsonObject model_dump() const;
};

// One entry of a tool listing. Setting annotations to an empty ToolAnnotations writes
// "annotations": {}, while leaving it unset writes nothing.
struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Required and kept as raw JSON; reading checks that it is an object, not that it is a valid
  // schema.
  host::JsonObject inputSchema;
  std::optional<host::JsonObject> outputSchema;
  std::optional<ToolAnnotations> annotations;
  host::JsonObject extra;

  static Tool from_json(const host::Json& value);
  static Tool read(const host::Json& value, std::string path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};

// The text form of a resource's contents, and the first alternative of ResourceContents, hence
// what a default-built variant holds.
struct TextResourceContents {
  std::string uri;
  std::optional<std::string> mimeType;
  std::string text;
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

struct BlobResourceContents {
  std::string uri;
  std::optional<std::string> mimeType;
  // Kept encoded as received; neither reading nor writing decodes it or checks the encoding.
  std::string blob;  // base64
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

using ResourceContents = std::variant<TextResourceContents, BlobResourceContents>;
// Raises on bad input, unlike read_resource_contents, which appends to errors and returns a value
// regardless.
ResourceContents resource_contents_from_json(const host::Json& value);
ResourceContents read_resource_contents(const host::Json& value, std::string path, std::vector<std::string>& errors);
host::JsonObject to_json(const ResourceContents& contents);
// The result refers into the argument, so do not call this on a temporary and keep the reference.
const std::string& uri_of(const ResourceContents& contents);

struct TextContent {
  std::string text;
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

// Filled by position when read, so the order of the members is part of the contract: data,
// mimeType, extra. AudioContent follows the same order.
struct ImageContent {
  std::string data;  // base64
  std::string mimeType;
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

struct AudioContent {
  std::string data;  // base64
  std::string mimeType;
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

// Names a resource by uri without carrying its contents; EmbeddedResource carries them.
struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mimeType;
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

// The contents sit one level down, under "resource", so the block and the contents each have an
// extra of their own.
struct EmbeddedResource {
  ResourceContents resource;
  host::JsonObject extra;
  host::JsonObject to_json() const;
};

using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;
ContentBlock content_block_from_json(const host::Json& value);
// For blocks nested in a larger record: path prefixes the error entries, and the caller raises
// once it has read everything.
ContentBlock read_content_block(const host::Json& value, std::string path, std::vector<std::string>& errors);
host::JsonObject to_json(const ContentBlock& block);

// A tool's failure is data here: isError is set and content usually tells why. Callers must check
// the flag, as from_json raises only for malformed records.
struct CallToolResult {
  std::vector<ContentBlock> content;
  std::optional<host::JsonObject> structuredContent;
  bool isError = false;
  host::JsonObject extra;

  static CallToolResult from_json(const host::Json& value);
  host::JsonObject to_json() const;

  // A result with one text item.
  static CallToolResult text(std::string text, bool is_error = false);
};

// An entry of a resource listing. annotations is kept as a raw object, unlike Tool's typed one, so
// its members are not checked.
struct Resource {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mimeType;
  std::optional<std::int64_t> size;
  std::optional<host::JsonObject> annotations;
  host::JsonObject extra;

  static Resource from_json(const host::Json& value);
  static Resource read(const host::Json& value, std::string path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};

struct ListToolsResult {
  std::vector<Tool> tools;
  // Unset when the reply named no further page. To get the rest of a listing, send the value back
  // as it came.
  std::optional<std::string> nextCursor;
  host::JsonObject extra;

  static ListToolsResult from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

struct ListResourcesResult {
  std::vector<Resource> resources;
  std::optional<std::string> nextCursor;
  host::JsonObject extra;

  static ListResourcesResult from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

// One read may return several contents, text and blob mixed, in the order of the reply.
struct ReadResourceResult {
  std::vector<ResourceContents> contents;
  host::JsonObject extra;

  static ReadResourceResult from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

}  // namespace mcp
