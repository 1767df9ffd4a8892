/*
 * Checks that model-id texts split into provider, name and base URL, that they are written back
 * unchanged, and that malformed texts and parts are refused. Parsing and direct construction are
 * tried separately, since each has checks of its own.
 */
#include "platform/tavren_inference/model_id.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace tavren_inference {
namespace {

TEST(ModelId, ParsesEveryProviderForm) {
  struct Case {
    const char* text;
    std::string_view provider;
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"openai/gpt-4o", ModelProvider::OPENAI, "gpt-4o", std::nullopt},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider::BEDROCK,
       "us.anthropic.claude-sonnet-4-20250514-v1:0", std::nullopt},
      {"openai-compatible/https://host:8000/v1:model", ModelProvider::OPENAI_COMPATIBLE, "model",
       "https://host:8000/v1"},
      {"openai-compatible/https://api.deepinfra.com/v1/openai:Qwen/Qwen3-30B-A3B", ModelProvider::OPENAI_COMPATIBLE,
       "Qwen/Qwen3-30B-A3B", "https://api.deepinfra.com/v1/openai"},
      {"openai-compatible/http://localhost:11434:qwen:7b", ModelProvider::OPENAI_COMPATIBLE, "qwen:7b",
       "http://localhost:11434"},
      {"azure-openai/https://res.openai.azure.com:my-deployment", ModelProvider::AZURE_OPENAI, "my-deployment",
       "https://res.openai.azure.com"},
      {"google/gemini-2.0-flash", ModelProvider::GOOGLE, "gemini-2.0-flash", std::nullopt},
  };
  // The failing text is streamed into the messages, as the cases share one loop. Comparing
  // to_string with the input shows that no part is lost or moved.
  for (const auto& c : cases) {
    ModelId id = ModelId::from_string(c.text);
    EXPECT_EQ(id.provider(), c.provider) << c.text;
    EXPECT_EQ(id.name(), c.name) << c.text;
    EXPECT_EQ(id.path(), c.path) << c.text;
    EXPECT_EQ(id.to_string(), c.text);
  }
}

TEST(ModelId, RejectsTextsItCannotParse) {
  // In order: no slash, an empty provider, an empty name, an unknown provider, a rest without a
  // scheme, a URL whose only colon opens the port, and a scheme other than http or https.
  for (const char* bad : {"gpt-4o", "/gpt-4o", "openai/", "nobody/model", "openai-compatible/Qwen/Qwen3-30B-A3B",
                          "openai-compatible/https://host:8000", "azure-openai/ftp://x:y"}) {
    EXPECT_THROW(ModelId::from_string(bad), host::ValueError) << bad;
  }
}

TEST(ModelId, KeywordConstructionChecksItsParts) {
  ModelId id(ModelProvider::OPENAI_COMPATIBLE, "Qwen/Qwen3-32B-AWQ", "http://gpu:8000/v1");
  EXPECT_EQ(id.to_string(), "openai-compatible/http://gpu:8000/v1:Qwen/Qwen3-32B-AWQ");
  // The name holds a slash itself, yet the split is found again because the URL's path comes
  // before the separating colon.
  EXPECT_EQ(ModelId::from_string(id.to_string()), id);
  EXPECT_THROW(ModelId(ModelProvider::AZURE_OPENAI, "deployment"), host::ValueError);
  EXPECT_THROW(ModelId(ModelProvider::OPENAI, ""), host::ValueError);
  EXPECT_THROW(ModelId("unknown", "m"), host::ValueError);
}

}  // namespace
}  // namespace tavren_inference
