#include "tavren_agents/utils/artifact_helpers.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/warnings.hpp"

#include <gtest/gtest.h>

#include "tavren_agents/utils/testing/json_helpers.hpp"

namespace tavren_agents::utils {
namespace {

using tavren_core::Bytes;

using testing::keys_of;

TEST(CreateArtifactCommand, UpdateCarriesResultArtifactsAndNonEmptyMetadata) {
  const Bytes csv{"a,b\n1,2\n"};
  const auto plain = create_artifact_command("Table ready", csv, "table.csv");
  EXPECT_EQ(keys_of(plain.update), (std::vector<std::string>{"result", "artifacts"}));
  EXPECT_EQ(plain.update.at("result"), "Table ready");
  const auto& payload = plain.update.at("artifacts").as_array().at(0).as_object();
  EXPECT_EQ(payload.at("mime_type"), "text/csv");
  EXPECT_EQ(payload.at("artifact_type"), "file");
  EXPECT_EQ(payload.at("data"), host::Json(host::base64_encode(csv.data)));

  EXPECT_FALSE(create_artifact_command("r", csv, "t.csv", "", std::nullopt, host::JsonObject{}).update.contains("metadata"));
  const auto with_metadata = create_artifact_command("r", csv, "t.csv", "", std::nullopt, host::JsonObject{{"k", 1}});
  EXPECT_EQ(with_metadata.update.at("metadata"), host::Json(host::JsonObject{{"k", 1}}));
  // The shared handler keeps no cache: the same call twice gives two equal fresh payloads.
  EXPECT_EQ(create_artifact_command("Table ready", csv, "table.csv"), plain);
  EXPECT_EQ(_default_handler().get_cache_size(), 0u);

  try {
    create_artifact_command("r", "not base64!", "image.png");
    ADD_FAILURE();
  } catch (const host::ValidationError& e) {
    EXPECT_STREQ(e.what(), "Artifact.data must be a valid base64-encoded string");
  }
}

TEST(CreateMultipleArtifactsCommand, ValidatesEveryItemOrBuildsNothing) {
  a2a::Artifact record = a2a::Artifact::validated({.data = "aGk=", .name = "a.txt", .mime_type = "text/plain"});
  const host::Json dict = host::parse_json(R"({"data":"aGVsbG8=","name":"b.bin","mime_type":"application/x","extra":true})");
  const auto command = create_multiple_artifacts_command("two files", std::vector<ArtifactItem>{record, dict}, host::JsonObject{{"m", 1}});
  const auto& payloads = command.update.at("artifacts").as_array();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].at("name"), "a.txt");
  EXPECT_EQ(host::to_json_text(payloads[1]),
            R"({"artifact_type":"file","data":"aGVsbG8=","name":"b.bin","description":"","mime_type":"application/x","metadata":null})");
  EXPECT_EQ(keys_of(command.update), (std::vector<std::string>{"result", "artifacts", "metadata"}));

  struct Case {
    host::Json artifacts;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "At least one of 'artifacts' must be provided and non-empty"},
      {host::JsonArray{}, "At least one of 'artifacts' must be provided and non-empty"},
      {host::JsonArray{dict, "text item"}, "artifacts items must be Artifact or dict"},
      {host::JsonArray{host::parse_json(R"({"data":"aGk=","name":"n"})")},
       "Invalid artifact dict: Artifact.mime_type: field required"},
      {host::JsonArray{host::parse_json(R"({"data":"a b","name":"n","mime_type":"x"})")},
       "Invalid artifact dict: Artifact.data must be a valid base64-encoded string"},
  };
  for (const auto& c : cases) {
    try {
      create_multiple_artifacts_command("r", c.artifacts);
      ADD_FAILURE() << c.message;
    } catch (const host::Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(create_multiple_artifacts_command("r", host::JsonArray{dict, "x"}), host::TypeError);
  EXPECT_THROW(create_multiple_artifacts_command("r", std::vector<ArtifactItem>{}), host::ValueError);
}

TEST(ArtifactResponses, DeprecatedBuildersAgreeAndWarn) {
  host::WarningCapture capture;
  const auto from_data = create_artifact_response("r", "hello", "h.txt");
  const auto from_text = create_text_artifact_response("r", "hello", "h.txt");
  EXPECT_EQ(from_data, from_text);
  EXPECT_EQ(from_data.at("artifacts").as_array().size(), 1u);
  const host::Json anything = host::JsonArray{1, "x"};
  EXPECT_EQ(create_multiple_artifacts_response("r", anything).at("artifacts"), anything);
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("Use create_artifact_command(...) which returns a Command update."), std::string::npos);
  EXPECT_NE(texts[1].find("Use create_artifact_command(...) which handles text and binary."), std::string::npos);
  EXPECT_NE(texts[2].find("Use create_artifact_command(...) and compose updates instead of dict responses."),
            std::string::npos);
  for (const auto& text : texts) EXPECT_NE(text.find("0.5.0"), std::string::npos);
  // Each names the caller's line: the code that has to change.
  for (const auto& warning : capture.messages()) EXPECT_EQ(warning.filename, __FILE__);
  EXPECT_EQ(create_error_response("boom"), "Error: boom");
  EXPECT_EQ(create_error_response(""), "Error: ");
}

TEST(Delegation, ExtractAndWrapArtifacts) {
  const host::Json payload = host::JsonObject{{"name", "a.csv"}};
  struct Case {
    host::Json result;
    std::string answer;
    std::size_t artifacts;
  };
  const Case cases[] = {
      {"plain answer", "plain answer", 0},
      {host::JsonObject{{"output", "answer"}, {"full_final_state", host::JsonObject{{"artifacts", host::JsonArray{payload}}}}}, "answer", 1},
      {host::JsonObject{{"output", 42}}, "42", 0},
      {host::JsonObject{{"output", "answer"}, {"full_final_state", host::JsonObject{{"artifacts", "text"}}}}, "answer", 0},
      {host::JsonObject{{"k", "v"}}, "{'k': 'v'}", 0},
  };
  for (const auto& c : cases) {
    const auto [answer, artifacts] = extract_artifacts_from_agent_response(c.result);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(artifacts.size(), c.artifacts);
  }
  const auto named = create_delegation_response_with_artifacts("done", {}, "Researcher");
  EXPECT_EQ(host::Json(named.update), host::Json(host::JsonObject{{"result", "[Researcher] done"}}));
  const auto unnamed = create_delegation_response_with_artifacts("done", host::JsonArray{payload});
  EXPECT_EQ(host::Json(unnamed.update), host::Json(host::JsonObject{{"result", "done"}, {"artifacts", host::JsonArray{payload}}}));
}

}  // namespace
}  // namespace tavren_agents::utils
