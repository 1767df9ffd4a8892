/*
 * Checks how environment variables become a StorageConfig and which provider the factory builds
 * from it. The tests set variables through ScopedEnv, then call from_env, create or
 * create_from_env and look at the resulting fields, class name or client. A client that fails the
 * test on any call shows that building a provider leaves a supplied client alone, while a local
 * threaded server stands in for MinIO when the factory has to make its own.
 */
#include "tavren_agents/storage/config.hpp"

#include <gtest/gtest.h>

#include "platform/minio/testing/threaded_server.hpp"
#include "tavren_agents/storage/storage.hpp"
#include "tavren_agents/storage/testing/fixtures.hpp"

namespace tavren_agents::storage {
namespace {

using tavren_agents::testing::ScopedEnv;

// A client that must not be touched.
class UntouchedClient : public BaseObjectStorageClient {
 public:
  bool object_exists(const std::string&) override { return touched(); }
  std::string upload(const std::string&, FileStream, std::optional<std::string>, std::optional<std::string>,
                     std::optional<ObjectMetadata>) override {
    touched();
    return {};
  }
  std::string get(const std::string&) override {
    touched();
    return {};
  }
  void delete_(const std::string&) override { touched(); }
  std::string generate_presigned_url(const std::string&, int, std::optional<std::map<std::string, std::string>>) override {
    touched();
    return {};
  }

 private:
  // Records a failure without throwing, so the test runs on and the callers above still need a
  // value to return; false also serves as the answer of object_exists.
  bool touched() {
    ADD_FAILURE() << "client touched";
    return false;
  }
};

const char* const kMinioVariables[] = {"OBJECT_STORAGE_URL", "OBJECT_STORAGE_USER", "OBJECT_STORAGE_PASSWORD",
                                       "OBJECT_STORAGE_BUCKET", "OBJECT_STORAGE_SECURE"};

// Covers unset, empty, mixed-case and padded values. Case is ignored but spaces count: "Memory"
// selects memory while " memory" selects object storage, and "Yes" is true while " true" is false.
// An empty prefix is kept as empty; only an unset one gives "tool_outputs/".
TEST(StorageConfig, ReadsTheThreeVariables) {
  struct Case {
    std::optional<std::string> type, prefix, use_json;
    std::string_view storage_type;
    std::string object_prefix;
    bool object_use_json;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, StorageType::MEMORY, "tool_outputs/", false},
      {"MEMORY", "", "TRUE", StorageType::MEMORY, "", true},
      {"Memory", "no_slash", "Yes", StorageType::MEMORY, "no_slash", true},
      {"memory", "Mixed/Case", "on", StorageType::MEMORY, "Mixed/Case", true},
      {" memory", std::nullopt, "1", StorageType::OBJECT_STORAGE, "tool_outputs/", true},
      {"memory ", std::nullopt, " true", StorageType::OBJECT_STORAGE, "tool_outputs/", false},
      {"", std::nullopt, "true ", StorageType::OBJECT_STORAGE, "tool_outputs/", false},
      {"object_storage", std::nullopt, "", StorageType::OBJECT_STORAGE, "tool_outputs/", false},
      {"s3", std::nullopt, "2", StorageType::OBJECT_STORAGE, "tool_outputs/", false},
      {std::nullopt, std::nullopt, "no", StorageType::MEMORY, "tool_outputs/", false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, with nullopt standing for an unset variable, so that every row
    // fixes all three variables itself.
    ScopedEnv env{{"TOOL_OUTPUT_STORAGE_TYPE", c.type},
                  {"TOOL_OUTPUT_OBJECT_PREFIX", c.prefix},
                  {"TOOL_OUTPUT_USE_JSON", c.use_json}};
    const StorageConfig config = StorageConfig::from_env();
    // Names the failing row by its type and flag inputs, with "<unset>" telling an absent variable
    // from an empty one.
    const std::string label = c.type.value_or("<unset>") + "|" + c.use_json.value_or("<unset>");
    EXPECT_EQ(config.storage_type, c.storage_type) << label;
    EXPECT_EQ(config.object_prefix, c.object_prefix) << label;
    EXPECT_EQ(config.object_use_json, c.object_use_json) << label;
  }
}

TEST(StorageProviderFactory, BuildsTheConfiguredProvider) {
  ScopedEnv env;
  // With the MinIO variables unset, an attempt to build a client from the environment would throw,
  // so the object storage cases below pass only if the supplied client is used.
  for (const char* name : kMinioVariables) env.set(name, std::nullopt);
  auto client = std::make_shared<UntouchedClient>();

  EXPECT_EQ(StorageProviderFactory::create(StorageConfig{})->class_name(), "InMemoryStorageProvider");
  // A client given along with the memory type is simply ignored.
  EXPECT_EQ(StorageProviderFactory::create(StorageConfig{}, client)->class_name(), "InMemoryStorageProvider");

  const auto provider = StorageProviderFactory::create({std::string(StorageType::OBJECT_STORAGE), "p", true}, client);
  const auto& object = dynamic_cast<const ObjectStorageProvider&>(*provider);
  EXPECT_EQ(object.client(), client);
  // The configured "p" comes back as "p/": the provider, not the factory, adds the closing slash,
  // since create passes the prefix on as it is.
  EXPECT_EQ(object.prefix(), "p/");
  EXPECT_TRUE(object.use_json());

  env.set("TOOL_OUTPUT_STORAGE_TYPE", "object_storage");
  const auto from_env = StorageProviderFactory::create_from_env(client);
  EXPECT_EQ(dynamic_cast<const ObjectStorageProvider&>(*from_env).client(), client);
  env.set("TOOL_OUTPUT_STORAGE_TYPE", std::nullopt);
  EXPECT_EQ(StorageProviderFactory::create_from_env(client)->class_name(), "InMemoryStorageProvider");

  try {
    // Only the type is given, the other fields keeping their defaults. from_env cannot yield
    // "cloud", so the configuration is written by hand to reach the final throw in create.
    StorageProviderFactory::create({"cloud"});
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "Unknown storage type: cloud");
  }
}

TEST(StorageProviderFactory, BuildsAMinioClientFromTheEnvironmentWhenGivenNone) {
  ScopedEnv env;
  for (const char* name : kMinioVariables) env.set(name, std::nullopt);
  const StorageConfig object{std::string(StorageType::OBJECT_STORAGE)};
  try {
    StorageProviderFactory::create(object);
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(),
              "Object storage client required but not provided and cannot create from env: MinIO configuration "
              "incomplete. Required environment variables: OBJECT_STORAGE_URL, OBJECT_STORAGE_USER, "
              "OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET");
    // The cause must hold the first ValueError, the one raised while reading the MinIO settings,
    // and not merely its text in the new message.
    EXPECT_THROW(std::rethrow_exception(e.cause()), host::ValueError);
  }

  // Two buckets are played by their HEAD answers: "/ok" gets the default response and "/locked" a
  // 403.
  minio::testing::ThreadedServer server({
      {"HEAD", "/ok", [](net::ServerRequest&) -> host::Task<net::ServerResponse> { co_return net::ServerResponse{}; }},
      {"HEAD", "/locked",
       [](net::ServerRequest&) -> host::Task<net::ServerResponse> { co_return net::ServerResponse{403, {}, {}}; }},
  });
  env.set("OBJECT_STORAGE_URL", server.endpoint());
  env.set("OBJECT_STORAGE_USER", "access");
  env.set("OBJECT_STORAGE_PASSWORD", "secret");
  env.set("OBJECT_STORAGE_SECURE", "false");
  env.set("OBJECT_STORAGE_BUCKET", "ok");
  const auto provider = StorageProviderFactory::create(object);
  const auto& made = dynamic_cast<const ObjectStorageProvider&>(*provider);
  EXPECT_EQ(made.prefix(), "tool_outputs/");
  // The cache is already true though the test has made no call on the client, so the bucket was
  // checked while the provider was being built.
  EXPECT_EQ(dynamic_cast<const MinioObjectStorage&>(*made.client()).bucket_exists_cache(), true);

  // Only the bucket changes, so the 403 is what makes create fail; it surfaces as PermissionError
  // because create wraps nothing but ValueError.
  env.set("OBJECT_STORAGE_BUCKET", "locked");
  EXPECT_THROW(StorageProviderFactory::create(object), clients::PermissionError);
}

}  // namespace
}  // namespace tavren_agents::storage
