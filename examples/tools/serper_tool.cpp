/*
 * Answers searches with fixed data and builds reference chunks from search output. _run dumps the
 * mock result to text; format_agent_reference takes such text, or a parsed map, through
 * _parse_tool_output and hands each list in the map to _process_section_items, which asks
 * _create_chunk_from_item for a chunk per map entry. A counter is passed from section to section
 * so that file ids run on through the whole output. An unusable entry does not cost the others
 * their chunks, but output that is truthy and not a map throws.
 */
#include "examples/tools/serper_tool.hpp"

#include "examples/tools/input_schema.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::tools {

namespace {

host::Logger& serper_tool_logger() {
  static host::Logger& instance = host::get_logger("tavren_agents.examples.tools.serper_tool");
  return instance;
}

host::JsonObject item(std::string_view title, std::string_view link, std::string_view snippet) {
  return {{"title", title}, {"link", link}, {"snippet", snippet}};
}

}  // namespace

host::JsonObject google_serper_input_schema() {
  return record_schema("GoogleSerperInput", "Input schema for the GoogleSerperTool.",
                       {{"query", string_type(), "Search query", {}}});
}

host::JsonObject mock_search_result() {
  host::JsonArray organic{
      item("ZovID - Artificial Intelligence Research", "https://www.zovid.example/",
           "ZovID is an AI research and deployment company. Our mission is to ensure that artificial general "
           "intelligence benefits all of humanity."),
      item("Wikipedia - ZovID", "https://en.wikipedia.org/wiki/ZovID",
           "ZovID is a fictional artificial intelligence research organization consisting of the for-profit ZovID LP "
           "and its parent company, the non-profit ZovID Foundation.")};
  host::JsonArray news{item("ZovID unveils new LLM model", "https://news.example.com/zovid-unveils-zovid-llm",
                            "ZovID has announced the release of ZovID-LLM, a new large multimodal model that accepts "
                            "image and text inputs.")};
  return {{"organic", std::move(organic)}, {"news", std::move(news)}};
}

MockGoogleSerperTool::MockGoogleSerperTool(bool save_output_history_)
    : BaseTool("google_serper",
               "\n    Useful for searching the web using the Google Serper API (mocked).\n"
               "    Input should be a search query.\n    ",
               google_serper_input_schema()) {
  save_output_history = save_output_history_;
}

langchain_core::ToolOutput MockGoogleSerperTool::_run(host::JsonObject, const langchain_core::ToolRunContext&) {
  return host::py_json_dumps(mock_search_result());
}

host::Json MockGoogleSerperTool::_parse_tool_output(const host::Json& tool_output) const {
  const auto* text = tool_output.if_string();
  if (text == nullptr) return tool_output;
  try {
    return host::parse_json(*text);
  } catch (const host::ValueError&) {
    serper_tool_logger().error("Error: Unable to parse tool_output as JSON when formatting agent references.");
    // The empty map is falsy, so format_agent_reference returns no chunks for unreadable text
    // instead of throwing.
    return host::JsonObject();
  }
}

std::optional<tavren_core::Chunk> MockGoogleSerperTool::_create_chunk_from_item(std::string_view section_name,
                                                                                const host::JsonObject& item,
                                                                                std::int64_t file_id) const {
  const host::Json* link = item.if_contains("link");
  // The file_id in the warnings is the id the item would have had. Skipping uses up no id, so
  // several warnings in a row can show the same number.
  if (link == nullptr || !host::truthy(*link)) {
    serper_tool_logger().warning("Skipping item {} from {} result: Missing link", file_id, section_name);
    return std::nullopt;
  }
  const host::Json* title = item.if_contains("title");
  const host::Json* content = item.if_contains("snippet");
  // The title stands in only when the "snippet" key is absent. A snippet that is present but empty
  // is kept, and the item is then skipped for having no content.
  if (content == nullptr) content = title;
  if (content == nullptr || !host::truthy(*content)) {
    serper_tool_logger().warning("Skipping item {} from {} result: Missing content", file_id, section_name);
    return std::nullopt;
  }
  // _process_section_items catches this, so a snippet such as 7 loses one item and not the whole
  // output. The check must come before as_string() below.
  if (!content->is_string()) throw host::ValidationError("content must be text, got " + host::py_repr(*content));
  // The tests compare the order of these keys. The file id is stored as text, and a missing title
  // gets a different placeholder under "source" than under "title".
  host::JsonObject metadata{{"source", title ? *title : host::Json("Untitled Source")},
                            {"section_type", section_name},
                            {"source_type", "website"},
                            {"title", title ? *title : host::Json("Untitled")},
                            {"link", *link},
                            {"file_id", std::to_string(file_id)}};
  return tavren_core::Chunk(std::string(content->as_string()), std::move(metadata));
}

MockGoogleSerperTool::SectionChunks MockGoogleSerperTool::_process_section_items(std::string_view section_name,
                                                                                 const host::JsonArray& section_data,
                                                                                 std::int64_t start_counter) const {
  SectionChunks out;
  out.counter = start_counter;
  for (const host::Json& entry : section_data) {
    const host::JsonObject* item = entry.if_object();
    // Entries that are not maps are passed over without a log line.
    if (item == nullptr) continue;
    try {
      if (auto chunk = _create_chunk_from_item(section_name, *item, out.counter)) {
        out.chunks.push_back(std::move(*chunk));
        // Counts chunks made, not entries seen: from 0, an entry without a link followed by a good
        // one gives the good one id 0 and leaves the counter at 1.
        ++out.counter;
      }
    } catch (const std::exception& error) {
      serper_tool_logger().error("Error processing {} result: {}", section_name, error.what());
    }
  }
  return out;
}

std::vector<tavren_core::Chunk> MockGoogleSerperTool::format_agent_reference(const host::Json& tool_output) const {
  const host::Json parsed = _parse_tool_output(tool_output);
  // Empty results ({}, [] or null) end here, before the map check, so [] gives no chunks while [1]
  // throws.
  if (!host::truthy(parsed)) return {};
  const host::JsonObject* sections = parsed.if_object();
  if (sections == nullptr) throw host::TypeError("search output must be a map, got " + host::py_repr(parsed));
  std::vector<tavren_core::Chunk> chunks;
  std::int64_t counter = 0;
  for (const auto& section : *sections) {
    const host::JsonArray* items = section.value().if_array();
    // A section that is not a list is passed over silently and takes no ids.
    if (items == nullptr) continue;
    SectionChunks part = _process_section_items(section.key(), *items, counter);
    for (tavren_core::Chunk& chunk : part.chunks) chunks.push_back(std::move(chunk));
    // The two "organic" items of the mock result take ids 0 and 1, so its "news" item starts at 2.
    counter = part.counter;
  }
  return chunks;
}

std::any MockGoogleSerperTool::_format_agent_reference(const langchain_core::ToolOutput& output) {
  return format_agent_reference(output.value());
}

}  // namespace tavren_agents::examples::tools
