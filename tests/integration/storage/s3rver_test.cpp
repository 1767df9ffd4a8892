// The S3 client and the object storage provider against a real S3 server on loopback (s3rver).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "node_peer.hpp"

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "platform/minio/minio_client.hpp"
#include "tavren_agents/storage/storage.hpp"

namespace {

using namespace tavren_agents::storage;

// s3rver's own account.
constexpr const char* kAccessKey = "S3RVER";
constexpr const char* kSecretKey = "S3RVER";

class S3rver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new storage_testing::PeerProcess(
        // s3rver makes its continuation tokens with a cipher that OpenSSL 3 keeps among its legacy ones.
        {NODE_PROGRAM, "--openssl-legacy-provider", S3RVER_PEER, PEERS_DIR, "120"});
    const std::string line = peer_->first_line(std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << "s3rver did not start";
    endpoint_ = "127.0.0.1:" + std::to_string(host::parse_json(line).at("port").to_number<int>());
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static minio::Minio client() {
    return minio::Minio(endpoint_, kAccessKey, kSecretKey, /*secure=*/false);
  }
  static MinioConfig config(const std::string& bucket) {
    return MinioConfig{endpoint_, kAccessKey, kSecretKey, bucket, false};
  }
  static std::string fetch(const std::string& url) {
    net::HttpClient http;
    const net::Response response = host::run_blocking(http.get(url));
    EXPECT_EQ(response.status, 200) << response.body;
    return response.body;
  }

  static inline storage_testing::PeerProcess* peer_ = nullptr;
  static inline std::string endpoint_;
};

TEST_F(S3rver, ClientPutsGetsStatsListsAndRemoves) {
  minio::Minio s3 = client();
  EXPECT_FALSE(host::run_blocking(s3.bucket_exists("client-bucket")));
  host::run_blocking(s3.make_bucket("client-bucket"));
  EXPECT_TRUE(host::run_blocking(s3.bucket_exists("client-bucket")));

  const std::string binary("\x00\x01\xFF bytes", 9);
  host::run_blocking(s3.put_object("client-bucket", "dir/a b:c.bin", binary, "application/x-test",
                                   {{"storage_key", "t:1"}, {"format", "pickle"}}));
  EXPECT_EQ(host::run_blocking(s3.get_object("client-bucket", "dir/a b:c.bin")), binary);
  const minio::ObjectStat stat = host::run_blocking(s3.stat_object("client-bucket", "dir/a b:c.bin"));
  EXPECT_EQ(stat.size, binary.size());
  EXPECT_EQ(stat.content_type, "application/x-test");
  EXPECT_EQ(stat.metadata, (minio::Metadata{{"format", "pickle"}, {"storage_key", "t:1"}}));

  std::istringstream stream("skip-the-rest");
  stream.seekg(5);
  host::run_blocking(s3.put_object("client-bucket", "streamed", stream, 8));
  EXPECT_EQ(host::run_blocking(s3.get_object("client-bucket", "streamed")), "the-rest");

  for (int i = 0; i < 5; ++i) host::run_blocking(s3.put_object("client-bucket", "page/" + std::to_string(i), "x"));
  const auto paged = host::run_blocking(s3.list_objects("client-bucket", {.prefix = "page/", .page_size = 2}));
  ASSERT_EQ(paged.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(paged[i].object_name, "page/" + std::to_string(i));
  const auto top = host::run_blocking(s3.list_objects("client-bucket", {.page_size = 1}));
  std::vector<std::string> names;
  for (const auto& entry : top) names.push_back(entry.object_name + (entry.is_dir ? "(dir)" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir/(dir)", "page/(dir)", "streamed"}));
  const auto recursive = host::run_blocking(s3.list_objects("client-bucket", {.recursive = true}));
  EXPECT_EQ(recursive.size(), 7u);

  EXPECT_EQ(fetch(s3.presigned_get_object("client-bucket", "dir/a b:c.bin", std::chrono::minutes(5))), binary);

  host::run_blocking(s3.remove_object("client-bucket", "streamed"));
  host::run_blocking(s3.remove_object("client-bucket", "streamed"));
  try {
    host::run_blocking(s3.stat_object("client-bucket", "streamed"));
    FAIL();
  } catch (const minio::S3Error& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
  try {
    host::run_blocking(s3.get_object("client-bucket", "streamed"));
    FAIL();
  } catch (const minio::S3Error& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_EQ(e.status(), 404);
  }
  try {
    host::run_blocking(s3.get_object("no-such-bucket", "k"));
    FAIL();
  } catch (const minio::S3Error& e) {
    EXPECT_EQ(e.code(), "NoSuchBucket");
  }
}

TEST_F(S3rver, ProviderStoresBothFormsUnderItsPrefix) {
  auto storage = std::make_shared<MinioObjectStorage>(config("provider-bucket"));
  EXPECT_EQ(storage->bucket_exists_cache(), true);
  ObjectStorageProvider binary(storage, "test_prefix");
  ObjectStorageProvider json(storage, "json_prefix///", true);

  const host::Json value = host::JsonObject{{"rows", host::JsonArray{1, -2, 2.5, "t\xC3\xA9xt", nullptr}},
                                            {"raw", boost::json::string("\xFF\xFE", 2)},
                                            {"big", std::numeric_limits<std::uint64_t>::max()}};
  const std::string key = providers::make_storage_key("thread:1", "call_1");
  binary.store(key, value);
  json.store(key, value);
  EXPECT_EQ(host::Json(binary.retrieve(key)), value);
  host::Json as_json = value;
  as_json.as_object()["raw"] = "b'\\xff\\xfe'";
  EXPECT_EQ(host::Json(json.retrieve(key)), as_json);

  minio::Minio& s3 = storage->client();
  const auto stat = host::run_blocking(s3.stat_object("provider-bucket", "test_prefix/" + key));
  EXPECT_EQ(stat.content_type, "application/octet-stream");
  EXPECT_EQ(stat.metadata, (minio::Metadata{{"format", "pickle"}, {"storage_key", "thread%3A1:call_1"}}));
  EXPECT_EQ(host::run_blocking(s3.stat_object("provider-bucket", "json_prefix/" + key)).content_type,
            "application/json");
  EXPECT_EQ(storage->list_objects("test_prefix/"), (std::vector<std::string>{"test_prefix/" + key}));

  EXPECT_TRUE(binary.exists(key));
  EXPECT_FALSE(binary.exists("other:key"));
  try {
    ObjectStorageProvider(storage, "json_prefix").retrieve(key);
    FAIL();
  } catch (const StorageError& e) {
    EXPECT_EQ(e.message().rfind("Failed to retrieve data from object storage: Failed to deserialize data: ", 0), 0u);
  }
  try {
    binary.retrieve("other:key");
    FAIL();
  } catch (const host::KeyError& e) {
    EXPECT_EQ(e.message().rfind("Key 'other:key' not found in object storage: ", 0), 0u);
  }

  const auto url = json.get_presigned_url(key);
  ASSERT_TRUE(url);
  EXPECT_EQ(host::parse_json(fetch(*url)), as_json);

  binary.delete_(key);
  binary.delete_(key);
  EXPECT_FALSE(binary.exists(key));
  EXPECT_TRUE(json.exists(key));
}

TEST_F(S3rver, ClientUploadsStreamsAndCreatesItsBucketLazily) {
  MinioObjectStorage storage(config("lazy-bucket"), /*ensure_bucket=*/false);
  EXPECT_EQ(storage.bucket_exists_cache(), std::nullopt);
  std::istringstream stream("0123456789");
  stream.seekg(4);
  EXPECT_EQ(storage.upload("s", std::ref<std::istream>(stream)), "s");
  EXPECT_EQ(storage.bucket_exists_cache(), true);
  EXPECT_EQ(storage.get("s"), "456789");

  EXPECT_THROW(storage.get("missing"), host::KeyError);
}

}  // namespace
