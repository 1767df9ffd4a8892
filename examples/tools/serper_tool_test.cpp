// The mock search tool: its fixed JSON text and the reference chunks built from outputs.
#include <gtest/gtest.h>

#include "examples/tools/serper_tool.hpp"
#include "host/errors.hpp"
#include "tavren_agents/tools/testing/captured_logs.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;

// The parts of a chunk that the cases compare. The defaulted operator== lets EXPECT_EQ compare
// whole vectors, so order and count are checked too.
struct ChunkView {
  std::string content, file_id, section;
  bool operator==(const ChunkView&) const = default;
};

std::vector<ChunkView> views(const std::vector<tavren_core::Chunk>& chunks) {
  std::vector<ChunkView> out;
  // std::get throws when the content holds something other than a string, so such a chunk fails
  // the test.
  for (const auto& chunk : chunks)
    out.push_back({std::get<std::string>(chunk.content), std::string(chunk.metadata.at("file_id").as_string()),
                   std::string(chunk.metadata.at("section_type").as_string())});
  return out;
}

TEST(MockGoogleSerperTool, AnswersTheSameJsonTextForEveryQuery) {
  MockGoogleSerperTool tool;
  const Json first = tool.invoke(host::JsonObject{{"query", "anything"}}).value();
  EXPECT_EQ(first, tool.invoke(host::JsonObject{{"query", ""}}).value());
  const std::string text(first.as_string());
  // A backward search from position 0 can match only at the start, so this is a prefix check. It
  // also fixes the key order and the spaces after colons and commas.
  EXPECT_EQ(text.rfind(R"({"organic": [{"title": "ZovID - Artificial Intelligence Research", "link": "https://)", 0), 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(host::parse_json(text), Json(mock_search_result()));
}

TEST(MockGoogleSerperTool, ReferencesOfItsOwnOutputNumberedAcrossSections) {
  MockGoogleSerperTool tool;
  const auto chunks = tool.format_agent_reference(tool.invoke(host::JsonObject{{"query", "q"}}).value());
  const auto result = mock_search_result();
  // A wrong count stops the test here, before chunks[0] is read.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(views(chunks), (std::vector<ChunkView>{
                               {std::string(result.at("organic").at(0).at("snippet").as_string()), "0", "organic"},
                               {std::string(result.at("organic").at(1).at("snippet").as_string()), "1", "organic"},
                               {std::string(result.at("news").at(0).at("snippet").as_string()), "2", "news"}}));
  // Keys are collected in iteration order, so the comparison fixes the order in which the metadata
  // is filled as well as its content.
  std::vector<std::string> keys;
  for (const auto& entry : chunks[0].metadata) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "section_type", "source_type", "title", "link", "file_id"}));
  EXPECT_EQ(chunks[0].metadata.at("source"), result.at("organic").at(0).at("title"));
  EXPECT_EQ(chunks[0].metadata.at("source_type"), "website");
}

TEST(MockGoogleSerperTool, SkipsWhatCannotBecomeAReference) {
  struct Case {
    // Plain strings go through the JSON parser, while host::parse_json values take the path for
    // output that is already parsed.
    Json output;
    std::vector<ChunkView> chunks;
    std::vector<std::string> logs;
  };
  // In the case with sections "a" and "b", "a" is not a list and 1 is not a map, so both are
  // dropped silently and the remaining map gets id 0. In the case with "t" and "t2", the item
  // without a link uses up no id, so "t2" gets 0 as well. The snippet 7 logs an error, and the
  // item after it still becomes a chunk.
  const std::vector<Case> cases = {
      {"", {}, {"ERROR Error: Unable to parse tool_output as JSON when formatting agent references."}},
      {"not json", {}, {"ERROR Error: Unable to parse tool_output as JSON when formatting agent references."}},
      {"{}", {}, {}},
      {"[]", {}, {}},
      {"null", {}, {}},
      {host::parse_json(R"({"a":{"x":1},"b":[1,{"snippet":"s","link":"https://l"}]})"), {{"s", "0", "b"}}, {}},
      {host::parse_json(R"({"o":[{"title":"t","snippet":"s"},{"title":"t2","snippet":"s2","link":"https://l"}]})"),
       {{"s2", "0", "o"}},
       {"WARNING Skipping item 0 from o result: Missing link"}},
      {host::parse_json(R"({"o":[{"title":"t","snippet":"","link":"https://l"}]})"),
       {},
       {"WARNING Skipping item 0 from o result: Missing content"}},
      {host::parse_json(R"({"o":[{"title":"t","link":"https://l"}]})"), {{"t", "0", "o"}}, {}},
      {host::parse_json(R"({"o":[{"snippet":7,"link":"https://l"},{"snippet":"s","link":"https://l"}]})"),
       {{"s", "0", "o"}},
       {"ERROR Error processing o result: content must be text, got 7"}},
  };
  MockGoogleSerperTool tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(host::to_json_text(c.output));
    // Made anew for each case, so that the lines compared belong to that case.
    tavren_agents::tools::testing::CapturedLogs logs(host::get_logger("tavren_agents.examples.tools.serper_tool"));
    EXPECT_EQ(views(tool.format_agent_reference(c.output)), c.chunks);
    EXPECT_EQ(logs.lines(), c.logs);
  }
  const auto untitled = tool.format_agent_reference(host::parse_json(R"({"o":[{"snippet":"s","link":"https://l"}]})"));
  ASSERT_EQ(untitled.size(), 1u);
  EXPECT_EQ(untitled[0].metadata.at("source"), "Untitled Source");
  EXPECT_EQ(untitled[0].metadata.at("title"), "Untitled");
  // This text parses to a list that is truthy but not a map; the empty list in the cases above
  // gives no chunks instead.
  EXPECT_THROW(tool.format_agent_reference(Json("[1]")), host::TypeError);
  EXPECT_FALSE(MockGoogleSerperTool(false).save_output_history);
}

}  // namespace
}  // namespace tavren_agents::examples::tools
