#include "tavren_agents/utils/env_loader.hpp"

#include "host/logging.hpp"
#include "tavren_agents/a2a.hpp"
#include "tavren_agents/constants.hpp"
#include "tavren_agents/tavren_agents.hpp"
#include "tavren_agents/types.hpp"
#include "tavren_agents/utils.hpp"
#include "tavren_agents/utils/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavren_agents::utils {
namespace {

namespace a2a = tavren_agents::a2a;
namespace types = tavren_agents::types;
namespace fs = std::filesystem;

// A temporary parent/child directory pair, the child as working directory, and the module's log.
class EnvLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/env_loader_XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "child");
    saved_cwd_ = fs::current_path();
    fs::current_path(root_ / "child");
    logger_.set_level(host::LogLevel::DEBUG);
    logger_.add_handler(capture_);
  }
  void TearDown() override {
    logger_.remove_handler(capture_);
    logger_.set_level(host::LogLevel::NOTSET);
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
    ::unsetenv("ENV_LOADER_TEST_A");
    ::unsetenv("ENV_LOADER_TEST_B");
  }
  void write_env(const fs::path& dir, const std::string& text) { std::ofstream(dir / ".env") << text; }
  std::vector<std::string> messages() const { return capture_->messages(); }

  fs::path root_, saved_cwd_;
  host::Logger& logger_ = host::get_logger("tavren_agents.utils.env_loader");
  std::shared_ptr<host::CapturingHandler> capture_ = std::make_shared<host::CapturingHandler>();
};

TEST_F(EnvLoaderTest, LoadsTheNearestFileFromAParentAndOverridesByDefault) {
  write_env(root_, "ENV_LOADER_TEST_A=from_file\nENV_LOADER_TEST_B=from_file\n");
  ::setenv("ENV_LOADER_TEST_A", "from_env", 1);
  load_local_env(false);
  EXPECT_STREQ(std::getenv("ENV_LOADER_TEST_A"), "from_env");
  EXPECT_STREQ(std::getenv("ENV_LOADER_TEST_B"), "from_file");
  load_local_env();
  EXPECT_STREQ(std::getenv("ENV_LOADER_TEST_A"), "from_file");
  EXPECT_EQ(messages().back(), "Successfully loaded .env from " + (root_ / ".env").string());
}

TEST_F(EnvLoaderTest, NoFileChangesNothingAndNamesAnEmptyPath) {
  if (!DotenvLoader().find_dotenv(fs::current_path()).empty()) GTEST_SKIP() << "a .env file above the temporary directory";
  load_local_env();
  EXPECT_EQ(std::getenv("ENV_LOADER_TEST_A"), nullptr);
  ASSERT_EQ(capture_->size(), 1u);
  EXPECT_EQ(capture_->entries()[0].record.levelno, host::LogLevel::DEBUG);
  EXPECT_EQ(messages()[0], "Successfully loaded .env from ");
}

TEST_F(EnvLoaderTest, MissingLoaderIsLoggedNotRaised) {
  auto previous = set_dotenv_loader(nullptr);
  EXPECT_NO_THROW(load_local_env());
  set_dotenv_loader(previous);
  ASSERT_EQ(capture_->size(), 1u);
  EXPECT_EQ(capture_->entries()[0].record.levelno, host::LogLevel::WARNING);
  EXPECT_EQ(messages()[0], "Could not load .env file: no .env loader is available");
}

TEST(ParseDotenv, AssignmentsCommentsAndQuotes) {
  const auto parsed = parse_dotenv(
      "# comment\n\nexport A=1\nB = two words # note\nC='single # kept'\nD=\"line\\nbreak \\\"q\\\"\"\n"
      "E=\"multi\nline\"\nnot a line\n1BAD=x\nF=\n");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"A", "1"}, {"B", "two words"}, {"C", "single # kept"}, {"D", "line\nbreak \"q\""}, {"E", "multi\nline"}, {"F", ""}};
  EXPECT_EQ(parsed, expected);
}

TEST(PackageHeaders, ReexportTheirNames) {
  // The package headers bring in the names their packages offer.
  [[maybe_unused]] auto* manager = &LoggerManager::instance;
  [[maybe_unused]] auto* validate = &validate_references;
  [[maybe_unused]] auto* command = &create_text_artifact_response;
  [[maybe_unused]] types::ChatMessage message{"user", "hi"};
  EXPECT_EQ(a2a::get_mime_type_from_filename("x.csv"), a2a::MimeType::TEXT_CSV);
  EXPECT_FALSE(PACKAGE_DESCRIPTION.empty());
}

TEST(Constants, FixedValuesAndAbsoluteBaseDir) {
  EXPECT_EQ(constants::DEFAULT_AGENT_TIMEOUT, 120);
  EXPECT_EQ(constants::LAST_N_CHATS, 10);
  EXPECT_EQ(constants::MAX_MEMORY_TOKENS, 32000);
  EXPECT_EQ(constants::TEXT_PREVIEW_LENGTH, 50);
  EXPECT_TRUE(fs::path(constants::BASE_DIR).is_absolute());
  EXPECT_EQ(fs::path(constants::BASE_DIR).filename(), "tavren_agents");
  EXPECT_TRUE(fs::exists(fs::path(constants::BASE_DIR) / "constants.hpp"));
}

}  // namespace
}  // namespace tavren_agents::utils
