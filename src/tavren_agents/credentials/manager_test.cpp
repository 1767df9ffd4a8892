// The credentials lookup: explicit credentials first, then the provider's environment variable
// (for OpenAI-compatible servers chosen by a fragment of the URL), and the log line of each path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "host/logging.hpp"
#include "tavren_agents/credentials/manager.hpp"

namespace tavren_agents::credentials {
namespace {

// Sets (or removes, for nullopt) environment variables and puts the old values back.
class ScopedEnv {
 public:
  // Each old value is read before its variable is overwritten, as the destructor depends on it.
  // The change affects the whole process, so the object has to stay in scope for as long as the
  // lookups under test run.
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    // An empty text and nullopt differ here: the first leaves the variable set to nothing, the
    // second removes it.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A nullopt entry records that the variable didn't exist before, so that restoring removes it
  // instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Captures what the credentials code logs, so that tests can compare the exact lines. It works
// because logger_ is fetched under the same name that manager.cpp uses; a rename on one side alone
// would leave the capture empty.
class CredentialsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line for explicit credentials is logged at DEBUG, so a higher threshold would hide it
    // from the tests.
    logger_.set_level(host::LogLevel::DEBUG);
    logger_.add_handler(log_);
  }
  void TearDown() override {
    // The logger outlives the test, so the handler is taken off again; otherwise handlers would
    // pile up from one test to the next.
    logger_.remove_handler(log_);
    logger_.set_level(host::LogLevel::NOTSET);
  }
  // Flattens each captured record to its level and message, such as "INFO Using credentials for
  // ...", in the order logged.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_->entries()) out.push_back(e.record.levelname + " " + e.record.msg);
    return out;
  }

  host::Logger& logger_ = host::get_logger("tavren_agents.credentials.manager");
  std::shared_ptr<host::CapturingHandler> log_ = std::make_shared<host::CapturingHandler>();
};

// Each variable holds a different value, so the value returned shows which variable was read. All
// of them start with "sk-", which the leak check in the first test relies on.
const std::map<std::string, std::optional<std::string>> kAllKeys = {
    {"OPENAI_API_KEY", "sk-openai"},       {"ANTHROPIC_API_KEY", "sk-anthropic"},
    {"AZURE_OPENAI_API_KEY", "sk-azure"},  {"OPENAI_COMPATIBLE_API_KEY", "sk-compatible"},
    {"DEEPSEEK_API_KEY", "sk-deepseek"},   {"GROQ_DEEPSEEK_API_KEY", "sk-groq"},
    {"DEEPINFRA_API_KEY", "sk-deepinfra"}, {"TOGETHER_API_KEY", "sk-together"},
};

TEST_F(CredentialsManagerTest, EnvironmentVariableByProviderAndFragment) {
  // With every mapped variable set, the outcome doesn't depend on the environment the tests are
  // started in, and a wrong choice shows up as another key instead of null.
  ScopedEnv env(kAllKeys);
  const std::vector<std::pair<std::string, host::Json>> cases = {
      {"openai/gpt-4o", "sk-openai"},
      {"anthropic/claude-3-5-sonnet", "sk-anthropic"},
      {"azure-openai/https://r.openai.azure.com:deploy", "sk-azure"},
      {"openai-compatible/https://api.example.com/v1:m", "sk-compatible"},
      {"openai-compatible/https://api.deepinfra.com/v1:m", "sk-deepinfra"},
      {"openai-compatible/https://api.together.xyz/v1:m", "sk-together"},
      // Table order decides, not the position in the path.
      {"openai-compatible/https://groq.deepseek.example/v1:m", "sk-deepseek"},
      {"openai-compatible/https://deepseek.groq.example/v1:m", "sk-deepseek"},
      {"openai-compatible/https://api.groq.com/v1:m", "sk-groq"},
      // Fragments are case-sensitive.
      {"openai-compatible/https://DeepSeek.example/v1:m", "sk-compatible"},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(CredentialsManager::get_credentials(host::Json(model)), expected) << model;
  }
  // A ModelId is read the same way.
  EXPECT_EQ(CredentialsManager::get_credentials(tavren_inference::ModelId::from_string("openai/gpt-4o")),
            host::Json("sk-openai"));
  // The last line belongs to the ModelId lookup just above, so this also shows that the overload
  // logs as the text form does.
  EXPECT_EQ(lines().back(), "INFO Using credentials for openai from environment variable 'OPENAI_API_KEY'.");
  // Covers the lines of all lookups so far, successful ones included, so a key value slipping into
  // a message would fail here.
  for (const auto& line : lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

TEST_F(CredentialsManagerTest, ExplicitCredentialsWin) {
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"OPENAI_API_KEY", "sk-env"}});
  // The text has no valid provider, yet no parse warning appears in the lines compared below:
  // explicit credentials are returned before the model is looked at.
  EXPECT_EQ(CredentialsManager::get_credentials(host::Json("not a model id"), "given"), host::Json("given"));
  host::Json map = host::JsonObject{{"key", "v"}};
  EXPECT_EQ(CredentialsManager::get_credentials(host::Json("openai/gpt-4o"), map), map);
  // Compared before the two lookups with empty credentials, which go to the environment and would
  // add INFO lines.
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG Using explicitly provided credentials.",
                                               "DEBUG Using explicitly provided credentials."}));
  // Empty explicit credentials count as not given.
  EXPECT_EQ(CredentialsManager::get_credentials(host::Json("openai/gpt-4o"), ""), host::Json("sk-env"));
  EXPECT_EQ(CredentialsManager::get_credentials(host::Json("openai/gpt-4o"), host::JsonObject{}), host::Json("sk-env"));
}

TEST_F(CredentialsManagerTest, NothingFound) {
  // The variable is set but empty, which has to give null and the "not found" warning just as an
  // unset one does.
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"OPENAI_API_KEY", ""}});
  EXPECT_TRUE(CredentialsManager::get_credentials(host::Json("openai/gpt-4o")).is_null());
  EXPECT_TRUE(CredentialsManager::get_credentials(host::Json("google/gemini-1.5-pro")).is_null());
  EXPECT_TRUE(CredentialsManager::get_credentials(host::Json(42)).is_null());
  EXPECT_TRUE(CredentialsManager::get_credentials(host::Json("no-provider")).is_null());
  const std::string no_mapping =
      "INFO Provider 'google' identified, but no known environment variable mapping in CredentialsManager.";
  // Four lookups give five lines, in call order: the unmapped provider is reported once when its
  // name is looked up and once more by the caller, while each of the others stops after a single
  // warning.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARNING Environment variable 'OPENAI_API_KEY' not found for openai.",
                         no_mapping,
                         no_mapping,
                         "WARNING Unexpected model type: <class 'int'>",
                         "WARNING Could not parse provider from model string: no-provider",
                     }));
}

}  // namespace
}  // namespace tavren_agents::credentials
