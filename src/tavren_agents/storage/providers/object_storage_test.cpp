/*
 * Runs ObjectStorageProvider against a client that keeps objects in a map, so a test can compare
 * what the provider returns with the bytes, content type and metadata it wrote. A Fixture owns one
 * client and hands it to each provider it makes, which lets providers with different prefixes or
 * forms read each other's objects. The client notes a call before it acts and can be told to throw
 * at that point. Tests that check the log or the call list clear them after their set-up calls, so
 * the expected lists hold just the calls under test.
 */
#include "tavren_agents/storage/providers/object_storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "host/testing/thrown_kinds.hpp"
#include "tavren_agents/storage/providers/binary_codec.hpp"
#include "tavren_agents/storage/testing/fixtures.hpp"

namespace tavren_agents::storage::providers {
namespace {

// An object store in a map, with a switch that makes every call fail.
class FakeClient : public BaseObjectStorageClient {
 public:
  struct Object {
    std::string body;
    std::optional<std::string> content_type;
    ObjectMetadata metadata;
  };
  // Keyed by the full object key the provider passes, prefix included.
  std::map<std::string, Object> objects;
  // One "verb key" entry per call, such as "upload p/k", failed calls included.
  std::vector<std::string> calls;
  bool failing = false;
  // What a failing call throws: a client a user hands the provider may throw anything.
  std::function<void()> raise = [] { throw host::ConnectionError("store unreachable"); };
  int last_expires = 0;

  bool object_exists(const std::string& key) override {
    record("exists " + key);
    return objects.count(key) > 0;
  }
  std::string upload(const std::string& key, FileStream data, std::optional<std::string> filename,
                     std::optional<std::string> content_type, std::optional<ObjectMetadata> metadata) override {
    // Recording comes first in each method: when the client is failing, the throw leaves here and
    // the map stays unchanged.
    record("upload " + key);
    EXPECT_FALSE(filename);
    // The body must arrive as a string, since std::get throws for any other alternative. Absent
    // metadata is stored as an empty map.
    objects[key] = {std::get<std::string>(data), content_type, metadata.value_or(ObjectMetadata{})};
    return key;
  }
  std::string get(const std::string& key) override {
    record("get " + key);
    const auto found = objects.find(key);
    // The provider appends this text to its own KeyError message, so a change here also changes
    // what the missing-object test expects.
    if (found == objects.end()) throw host::KeyError("Object with key '" + key + "' not found");
    return found->second.body;
  }
  void delete_(const std::string& key) override {
    record("delete " + key);
    // Erasing an absent key does nothing, so deletion fails here only through the failing switch.
    objects.erase(key);
  }
  std::string generate_presigned_url(const std::string& key, int expires,
                                     std::optional<std::map<std::string, std::string>>) override {
    record("presign " + key);
    last_expires = expires;
    return "https://store/" + key;
  }

 private:
  void record(std::string call) {
    calls.push_back(std::move(call));
    // The entry is already in the list when this throws. If the function in raise returns
    // normally, the call goes on as if it had succeeded.
    if (failing) raise();
  }
};

// Providers made from one fixture share its client and therefore its objects; a new fixture starts
// with an empty store.
struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  ObjectStorageProvider make(std::string prefix = "", bool use_json = false) {
    return ObjectStorageProvider(client, std::move(prefix), use_json);
  }
};

// Returns the message of the E that f throws. If f throws nothing, the test is marked failed and
// the empty string returned; an exception of another type is not caught and ends the test.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  ADD_FAILURE() << "expected error not raised";
  return {};
}

// Trailing slashes collapse into one and a non-empty prefix without one gains it, while leading
// and inner slashes stay: "a///" gives "a/", "//a//b" gives "//a//b/". An empty prefix stays
// empty, so its keys get no leading slash.
TEST(ObjectStorageProvider, NormalisesThePrefix) {
  struct Case {
    const char* given;
    const char* prefix;
  } cases[] = {{"", ""}, {"test_prefix", "test_prefix/"}, {"tool_outputs/", "tool_outputs/"},
               {"a///", "a/"}, {"/", "/"}, {"///", "/"}, {"//a//b", "//a//b/"}};
  Fixture f;
  for (const auto& c : cases) {
    const ObjectStorageProvider provider = f.make(c.given);
    EXPECT_EQ(provider.prefix(), c.prefix) << c.given;
    EXPECT_EQ(provider._get_object_key("t:c"), std::string(c.prefix) + "t:c");
  }
  // Making a provider and building a key must not touch the store.
  EXPECT_TRUE(f.client->calls.empty());
}

TEST(ObjectStorageProvider, StoresBothFormsWithTheirMetadata) {
  Fixture f;
  const host::Json value = host::JsonObject{{"rows", host::JsonArray{1, 2.5, "x"}}, {"ok", true}};

  auto binary = f.make("test_prefix");
  binary.store("t1:c1", value);
  const auto& b = f.client->objects.at("test_prefix/t1:c1");
  EXPECT_EQ(b.content_type, "application/octet-stream");
  // The storage_key entry is the caller's key without the prefix, unlike the object key. "pickle"
  // is the format label of the body that from_binary_form decodes.
  EXPECT_EQ(b.metadata, (ObjectMetadata{{"storage_key", "t1:c1"}, {"format", "pickle"}}));
  EXPECT_EQ(from_binary_form(b.body), value);
  EXPECT_EQ(host::Json(binary.retrieve("t1:c1")), value);

  auto json = f.make("json", true);
  json.store("k", value);
  const auto& j = f.client->objects.at("json/k");
  EXPECT_EQ(j.content_type, "application/json");
  EXPECT_EQ(j.metadata.at("format"), "json");
  // The text is compact and keeps the members in the order they were inserted, so "rows" comes
  // before "ok".
  EXPECT_EQ(j.body, R"({"rows":[1,2.5,"x"],"ok":true})");
  EXPECT_EQ(host::Json(json.retrieve("k")), value);

  // Another provider on the same store, prefix and form reads what this one wrote.
  EXPECT_EQ(host::Json(f.make("test_prefix/").retrieve("t1:c1")), value);

  // The object holds bytes: a later change to the caller's value does not reach it, and each
  // read decodes a value of its own.
  auto shared = std::make_shared<host::Json>(value);
  json.store("shared", shared);
  shared->as_object()["ok"] = false;
  const SharedJson first = json.retrieve("shared");
  EXPECT_EQ(*first, value);
  const SharedJson second = json.retrieve("shared");
  // This compares pointers, not values: if both reads returned one object, a change made through
  // one would show in the other.
  EXPECT_NE(first, second);

  // JSON's null by its plain form, read back as a plain value.
  binary.store("null", {});
  json.store("null", nullptr);
  EXPECT_EQ(f.client->objects.at("json/null").body, "null");
  const host::Json binary_null = binary.retrieve("null");
  const host::Json& json_null = json.retrieve("null");
  EXPECT_TRUE(binary_null.is_null());
  EXPECT_TRUE(json_null.is_null());
}

// The JSON form replaces such values with text, so they read back as strings and not as what was
// stored. Not-a-number becomes "nan", and the three bytes a, 0xFF and a quote become b'a\xff\''.
// Keys are treated the same way.
TEST(ObjectStorageProvider, JsonFormWritesWhatJsonCannotHoldAsText) {
  Fixture f;
  auto json = f.make("", true);
  json.store("k", host::JsonObject{{"nan", std::nan("")},
                                   {"inf", host::JsonArray{-INFINITY}},
                                   {"raw", std::string_view("a\xFF'", 3)},
                                   {std::string_view("\xFE", 1), 1}});
  EXPECT_EQ(host::Json(json.retrieve("k")),
            (host::Json(host::JsonObject{{"nan", "nan"},
                                         {"inf", host::JsonArray{"-inf"}},
                                         {"raw", "b'a\\xff\\''"},
                                         {"b'\\xfe'", 1}})));
  // The binary form keeps them as they are.
  auto binary = f.make();
  const host::Json raw = boost::json::string("a\xFF", 2);
  binary.store("b", raw);
  EXPECT_EQ(host::Json(binary.retrieve("b")), raw);
}

// Each form keeps what it reads back and refuses at the store what it could not read back: a
// value nested past 32 levels (an agent's state may well be) is kept; past the bound, refused.
TEST(ObjectStorageProvider, BothFormsKeepDeepValuesAndRefuseWhatTheyCouldNotReadBack) {
  // Wraps a null in the given number of arrays: 0 gives null, 2 gives [[null]].
  auto nested = [](std::size_t levels) {
    host::Json v = nullptr;
    for (std::size_t i = 0; i < levels; ++i) v = host::JsonArray{v};
    return v;
  };
  struct Case {
    bool json;
    std::size_t levels;
    bool kept;
  };
  // The JSON limit is tested on both sides, at JSON_MAX_DEPTH and one above it. For the binary
  // form 256 levels pass and 300 fail, so these cases place its limit somewhere in between without
  // fixing it.
  const Case cases[] = {{true, 40, true},   {true, host::JSON_MAX_DEPTH, true}, {true, host::JSON_MAX_DEPTH + 1, false},
                        {false, 40, true},  {false, 256, true},                 {false, 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.json ? "json, " : "binary, ") + std::to_string(c.levels) + " levels");
    // A fresh store for each case, so the emptiness check below speaks for that case alone.
    Fixture f;
    auto provider = f.make("", c.json);
    const host::Json value = nested(c.levels);
    if (c.kept) {
      provider.store("k", value);
      EXPECT_EQ(host::Json(provider.retrieve("k")), value);
    } else {
      // A search from the back that starts at position 0 can match only at the beginning, so a
      // result of 0 means the message starts with this text. The reason after it is left open.
      EXPECT_EQ(message_of<StorageError>([&] { provider.store("k", value); })
                    .rfind("Failed to store data in object storage: Failed to serialize data: ", 0),
                0u);
      // The value is refused before anything is uploaded, so no partial object remains.
      EXPECT_TRUE(f.client->objects.empty());
    }
  }
}

// A missing object surfaces as KeyError and not as StorageError. The message holds both keys: the
// caller's 't:c', then the client's text with the full 'p/t:c'.
TEST(ObjectStorageProvider, MissingObjectIsAKeyErrorNamingTheStorageKey) {
  Fixture f;
  auto provider = f.make("p");
  EXPECT_EQ(message_of<host::KeyError>([&] { provider.retrieve("t:c"); }),
            "Key 't:c' not found in object storage: Object with key 'p/t:c' not found");
}

// Both providers use the empty prefix, so each finds the other's object and the failure comes from
// decoding it, not from a missing key.
TEST(ObjectStorageProvider, ReadsOnlyItsOwnForm) {
  Fixture f;
  f.make("", false).store("bin", "value");
  f.make("", true).store("json", "value");
  EXPECT_EQ(message_of<StorageError>([&] { f.make("", true).retrieve("bin"); })
                .rfind("Failed to retrieve data from object storage: Failed to deserialize data: ", 0),
            0u);
  EXPECT_EQ(message_of<StorageError>([&] { f.make("", false).retrieve("json"); }),
            "Failed to retrieve data from object storage: Failed to deserialize data: Invalid binary form: the "
            "marker of the binary form is missing (offset 1)");
}

TEST(ObjectStorageProvider, ReportsStoreFailures) {
  // Each case brings a function that throws and the text the provider must report for it.
  const auto cases = host::testing::an_error_and_an_int([] { throw host::ConnectionError("store unreachable"); }, "store unreachable");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("tavren_agents.storage.providers.object_storage");
    Fixture f;
    auto provider = f.make("p");
    // Stored while the client still works, so the false from exists further down comes from the
    // failure and not from an absent object.
    provider.store("k", 1);
    f.client->failing = true;
    f.client->raise = c.raise;
    log.clear();

    EXPECT_EQ(message_of<StorageError>([&] { provider.store("k", 2); }),
              "Failed to store data in object storage: " + c.text);
    EXPECT_EQ(message_of<StorageError>([&] { provider.retrieve("k"); }),
              "Failed to retrieve data from object storage: " + c.text);
    EXPECT_EQ(message_of<StorageError>([&] { provider.get_presigned_url("k"); }),
              "Failed to generate presigned URL: " + c.text);
    // Existence checks and deletions swallow a client failure and log a warning, whereas store,
    // retrieve and presigning raise StorageError. A caller therefore cannot tell "absent" from
    // "unreachable" by this false.
    EXPECT_FALSE(provider.exists("k"));
    EXPECT_NO_THROW(provider.delete_("k"));
    // Exactly two lines: the three calls that raised logged nothing here. The deletion warning
    // names the full object key.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING Failed to check object existence: " + c.text,
                                                     "WARNING Failed to delete object p/k: " + c.text}));
  }

  Fixture f;
  auto provider = f.make("p");
  // The client works here, so the error comes from serialising: 300 levels are too deep for the
  // binary form. The message carries the store prefix as well as the serialising one.
  host::Json too_deep = nullptr;
  for (int i = 0; i < 300; ++i) too_deep = host::JsonArray{too_deep};
  EXPECT_EQ(message_of<StorageError>([&] { provider.store("deep", too_deep); })
                .rfind("Failed to store data in object storage: Failed to serialize data: ", 0),
            0u);
}

TEST(ObjectStorageProvider, DeclinesListingAndClearing) {
  testing::LogCapture log("tavren_agents.storage.providers.object_storage");
  Fixture f;
  auto provider = f.make();
  provider.store("k", 1);
  log.clear();
  // Drops the upload made by the set-up, so that an empty list at the end proves neither refused
  // call reached the client.
  f.client->calls.clear();
  EXPECT_EQ(message_of<host::NotImplementedError>([&] { provider.list_keys("any"); }),
            "list_keys not yet implemented for object storage");
  // Listing is refused silently, while clearing also logs a warning.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(message_of<host::NotImplementedError>([&] { provider.clear(); }),
            "Batch clear not implemented for safety reasons");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING clear() not implemented for object storage - too dangerous"}));
  EXPECT_TRUE(f.client->calls.empty());
  EXPECT_EQ(f.client->objects.size(), 1u);
}

TEST(ObjectStorageProvider, PassesThroughExistenceDeletionAndPresigning) {
  testing::LogCapture log("tavren_agents.storage.providers.object_storage");
  Fixture f;
  auto provider = f.make("p");
  provider.store("k", 1);
  EXPECT_TRUE(provider.exists("k"));
  EXPECT_FALSE(provider.exists("other"));
  EXPECT_EQ(provider.get_presigned_url("k"), "https://store/p/k");
  // Without an argument the provider passes 24 on to the client.
  EXPECT_EQ(f.client->last_expires, 24);
  // An explicit 0 must arrive as 0 and not be taken for "not given".
  provider.get_presigned_url("k", 0);
  EXPECT_EQ(f.client->last_expires, 0);
  provider.delete_("k");
  EXPECT_FALSE(provider.exists("k"));
  // Successful existence checks and presigning leave no log line; only the store and the deletion
  // do.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG Stored data to object storage: p/k", "DEBUG Deleted object: p/k"}));
}

}  // namespace
}  // namespace tavren_agents::storage::providers
