#include "tavren_agents/utils/reference_helper.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"

#include <gtest/gtest.h>

namespace tavren_agents::utils {
namespace {

using tavren_core::Bytes;
using tavren_core::Chunk;

host::Json chunk(tavren_core::ChunkContent content, host::JsonObject metadata = {}) {
  return Chunk(std::move(content), std::move(metadata)).to_state_json();
}
host::Json list(std::initializer_list<host::Json> items) { return host::JsonArray(items.begin(), items.end()); }

// Captures the module's debug lines for one test.
class ReferenceLog {
 public:
  ReferenceLog() : logger_(host::get_logger("tavren_agents.utils.reference_helper")), saved_(logger_.level()) {
    logger_.set_level(host::LogLevel::DEBUG);
    logger_.add_handler(capture_);
  }
  ~ReferenceLog() {
    logger_.remove_handler(capture_);
    logger_.set_level(saved_);
  }
  std::vector<std::string> messages() const { return capture_->messages(); }

 private:
  host::Logger& logger_;
  int saved_;
  std::shared_ptr<host::CapturingHandler> capture_ = std::make_shared<host::CapturingHandler>();
};

TEST(AddReferencesChunks, KeepsOnlyChunksFromListSides) {
  const auto a = chunk(std::string("a"));
  const auto b = chunk(std::string("b"));
  struct Case {
    host::Json left, right;
    host::Json expected;
  };
  const Case cases[] = {
      {nullptr, list({a}), list({a})},
      {list({a, host::JsonObject{{"content", "x"}, {"metadata", host::JsonObject{}}}}), nullptr, list({a})},
      {nullptr, nullptr, list({})},
      {list({}), list({}), list({})},
      {list({a}), list({a}), list({a, a})},
      {a, list({b}), list({b})},  // a lone chunk outside a list counts as empty
      {list({b, 5}), list({a}), list({b, a})},
  };
  for (const auto& c : cases) {
    const host::Json left_before = c.left;
    EXPECT_EQ(host::Json(add_references_chunks(c.left, c.right)), c.expected);
    EXPECT_EQ(c.left, left_before);
  }
}

TEST(ValidateReferences, DeduplicatesByContentAndSkipsInvalid) {
  const auto first = chunk(std::string("same"), {{"source", "one"}});
  const auto again = chunk(std::string("same"), {{"source", "two"}});
  const auto bytes = chunk(Bytes{"same"});
  host::Json bad_content = chunk(std::string("x"));
  bad_content.as_object()["content"] = 5;
  host::Json bad_metadata = chunk(std::string("y"));
  bad_metadata.as_object()["metadata"] = "text";

  ReferenceLog log;
  const auto valid = validate_references(list({first, "plain", again, bytes, bad_content, bad_metadata}));
  EXPECT_EQ(host::Json(valid), list({first, bytes}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Skipping non-Chunk reference: str",
                                                      "Skipping reference with invalid content/metadata: int, dict",
                                                      "Skipping reference with invalid content/metadata: str, str"}));
  for (const host::Json& empty : {host::Json(nullptr), list({})}) EXPECT_TRUE(validate_references(empty).empty());
  EXPECT_EQ(log.messages().back(), "No references to deduplicate");
}

TEST(ExtractReferencesFromAgentResponse, ValidatedListOrNull) {
  const auto a = chunk(std::string("a"));
  const auto state = [](host::Json references) {
    return host::Json(host::JsonObject{{"output", "x"}, {"full_final_state", host::JsonObject{{"references", std::move(references)}}}});
  };
  for (const host::Json& response :
       {host::Json("text"), host::Json(host::JsonObject{{"output", "x"}}), state("not a list"), state(list({})),
        state(list({"junk", host::JsonObject{}})), host::Json(host::JsonObject{{"full_final_state", 3}})})
    EXPECT_TRUE(extract_references_from_agent_response(response).is_null()) << host::to_json_text(response);
  EXPECT_EQ(extract_references_from_agent_response(state(list({a, a, "junk"}))), list({a}));
}

TEST(SerializeReferencesForMetadata, FieldMapsPlainMapsAndTextForms) {
  EXPECT_TRUE(serialize_references_for_metadata(list({})).empty());
  Chunk typed{std::string("text"), {{"page", 2}}};
  const auto out = serialize_references_for_metadata(list({typed.to_state_json(), host::JsonObject{{"k", 1}}, 7}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], host::Json(typed.to_json()));
  EXPECT_EQ(out[0].at("content"), "text");
  EXPECT_EQ(out[0].at("metadata"), host::Json(host::JsonObject{{"page", 2}}));
  EXPECT_EQ(out[1], host::Json(host::JsonObject{{"k", 1}}));
  EXPECT_EQ(out[2], "7");
  EXPECT_EQ(serialize_references_for_metadata(std::vector<Chunk>{typed}), host::JsonArray{typed.to_json()});
  // What is not a list reaches the caller as an error, not as an empty list.
  for (const host::Json& not_a_list : {host::Json(nullptr), host::Json(host::JsonObject{{"k", 1}}), host::Json(7)})
    EXPECT_THROW(serialize_references_for_metadata(not_a_list), host::TypeError) << host::to_json_text(not_a_list);
}

}  // namespace
}  // namespace tavren_agents::utils
