// The example web search tool: "google_serper" answers one fixed mock search result as JSON text,
// whatever the query, and turns an output into one reference chunk per result item that has a
// link and content, which the ReAct agent attaches to its answer as sources.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "platform/langchain_core/base_tool.hpp"
#include "platform/tavren_core/chunk.hpp"

namespace tavren_agents::examples::tools {

// GoogleSerperInput: `query`.
host::JsonObject google_serper_input_schema();
// A fresh copy of the mock result: "organic" (two items) and "news" (one item).
host::JsonObject mock_search_result();

class MockGoogleSerperTool : public langchain_core::BaseTool {
 public:
  explicit MockGoogleSerperTool(bool save_output_history_ = true);

  std::string_view class_name() const noexcept override { return "MockGoogleSerperTool"; }

  bool has_format_agent_reference() const noexcept override { return true; }
  // A std::vector<tavren_core::Chunk>.
  std::any _format_agent_reference(const langchain_core::ToolOutput& output) override;

  // The chunks of an output (text, or an already parsed value). host::TypeError when the parsed
  // value is truthy but not a map.
  std::vector<tavren_core::Chunk> format_agent_reference(const host::Json& tool_output) const;
  // Text is parsed as JSON (an empty map, logged, when it is not JSON); other values pass.
  host::Json _parse_tool_output(const host::Json& tool_output) const;
  // {"chunks": [...chunk field maps], "counter": next file id} of one section.
  struct SectionChunks {
    std::vector<tavren_core::Chunk> chunks;
    std::int64_t counter = 0;
  };
  SectionChunks _process_section_items(std::string_view section_name, const host::JsonArray& section_data,
                                       std::int64_t start_counter) const;
  std::optional<tavren_core::Chunk> _create_chunk_from_item(std::string_view section_name, const host::JsonObject& item,
                                                            std::int64_t file_id) const;

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

}  // namespace tavren_agents::examples::tools
