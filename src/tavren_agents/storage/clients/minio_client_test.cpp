/*
 * Exercises the configuration and the storage client against a local HTTP server whose routes give
 * canned answers. The routes record their requests in logs, and the tests read these to prove how
 * often the store was asked and over how many connections. Failure tests compare the type, the
 * message start and often the cause of the error. For network failures a server is started and
 * destroyed again, which leaves an endpoint where nothing listens.
 */
#include "tavren_agents/storage/clients/minio_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "platform/minio/minio_client.hpp"
#include "platform/minio/testing/threaded_server.hpp"
#include "tavren_agents/storage/testing/fixtures.hpp"

namespace tavren_agents::storage::clients {
namespace {

using minio::testing::RequestLog;
using minio::testing::ThreadedServer;
using tavren_agents::testing::ScopedEnv;

// Compared as a whole, so a change to the wording in from_env must be made here too.
const char* const kIncomplete =
    "MinIO configuration incomplete. Required environment variables: OBJECT_STORAGE_URL, OBJECT_STORAGE_USER, "
    "OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET";

// The body of an S3 error answer. It serves GET, PUT and DELETE; an answer to HEAD has no body, so
// those routes rely on the status or on a header.
std::string error_xml(const std::string& code) {
  return "<Error><Code>" + code + "</Code><Message>refused</Message></Error>";
}

// A route that answers with a fixed status, body and headers, counting the requests it sees.
net::Route answer(std::string method, std::string path, int status, std::string body = "",
                  std::shared_ptr<RequestLog> log = nullptr, net::Headers headers = {}) {
  // Captures by value because the handler runs long after this function has returned. The log may
  // be null for routes whose requests are of no interest.
  return {std::move(method), std::move(path), [=](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
            if (log) log->add(request);
            co_return net::ServerResponse{status, headers, body};
          }};
}

// A route whose answers follow a script, then repeat the last one.
net::Route scripted(std::string method, std::string path, std::vector<std::pair<int, std::string>> answers,
                    std::shared_ptr<RequestLog> log) {
  // Shared so that copies of the handler use the same script.
  auto steps = std::make_shared<std::vector<std::pair<int, std::string>>>(std::move(answers));
  return {std::move(method), std::move(path), [=](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
            log->add(request);
            // The request is logged first, so the size is its number counted from 1. With three
            // answers the first request takes index 0, and a fourth takes min(4, 3) - 1 = 2, the
            // last. The log must therefore belong to this route alone, and the script must not be
            // empty.
            const auto& step = (*steps)[std::min(log->size(), steps->size()) - 1];
            co_return net::ServerResponse{step.first, {}, step.second};
          }};
}

// The bucket is named "bucket", so the routes start with "/bucket". The final false is secure: the
// client speaks to the server without TLS.
MinioConfig config_for(const ThreadedServer& server) {
  return MinioConfig{server.endpoint(), "access", "secret", "bucket", false};
}

// Returns a copy of the error so that a test can look at both message and cause. A class derived
// from E is caught too, but comes back as a plain E; an unrelated type escapes and fails the test.
template <class E, class F>
E error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  // With no error there is nothing to return, so the failure is recorded and the test ended by an
  // exception.
  ADD_FAILURE() << "expected error not raised";
  throw std::logic_error("no error");
}

// Pins which spellings turn the secure flag on, and that any of the four required variables, unset
// or empty, stops the configuration.
TEST(MinioConfig, ReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> secure;
    bool expected;
  } cases[] = {{std::nullopt, true}, {"true", true}, {"YES", true}, {"On", true}, {"1", true},
               {"false", false}, {"0", false}, {"", false}, {" true", false}, {"true ", false}};
  // Letter case does not matter, but blanks around the word do: "YES" is true, " true" is false.
  // The unset case gives true while the empty string gives false.
  for (const auto& c : cases) {
    ScopedEnv env{{"OBJECT_STORAGE_URL", "s3.local:9000"}, {"OBJECT_STORAGE_USER", " "},
                  {"OBJECT_STORAGE_PASSWORD", "pw"}, {"OBJECT_STORAGE_BUCKET", "b"},
                  {"OBJECT_STORAGE_SECURE", c.secure}};
    const MinioConfig config = MinioConfig::from_env();
    EXPECT_EQ(config.secure, c.expected) << c.secure.value_or("<unset>");
    EXPECT_EQ(config.endpoint, "s3.local:9000");
    // A lone space is accepted as a user, since only emptiness is refused.
    EXPECT_EQ(config.access_key, " ");
  }
  // Four variables, each once unset and once empty, make eight environments.
  for (const char* missing : {"OBJECT_STORAGE_URL", "OBJECT_STORAGE_USER", "OBJECT_STORAGE_PASSWORD",
                              "OBJECT_STORAGE_BUCKET"}) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
      ScopedEnv env{{"OBJECT_STORAGE_URL", "u"}, {"OBJECT_STORAGE_USER", "a"}, {"OBJECT_STORAGE_PASSWORD", "p"},
                    {"OBJECT_STORAGE_BUCKET", "b"}};
      env.set(missing, value);
      EXPECT_EQ(error_of<host::ValueError>([] { MinioConfig::from_env(); }).message(), kIncomplete) << missing;
      // The default constructor reads the environment before it builds a client, so it fails with
      // the same message and needs no server.
      EXPECT_EQ(error_of<host::ValueError>([] { MinioObjectStorage storage; }).message(), kIncomplete);
    }
  }
}

// Each route has its own log, so checks of an existing bucket, checks of a missing one and
// creations are counted apart.
TEST(MinioObjectStorage, ChecksTheBucketOnceAndCreatesItWhenMissing) {
  auto present = std::make_shared<RequestLog>();
  auto absent = std::make_shared<RequestLog>();
  auto created = std::make_shared<RequestLog>();
  ThreadedServer server({answer("HEAD", "/bucket", 200, "", present), answer("HEAD", "/fresh", 404, "", absent),
                         answer("PUT", "/fresh", 200, "", created)});

  // Without ensure_bucket the constructor sends nothing, and the cache stays empty rather than
  // false.
  MinioObjectStorage lazy(config_for(server), /*ensure_bucket=*/false);
  EXPECT_EQ(lazy.bucket_exists_cache(), std::nullopt);
  EXPECT_EQ(present->size(), 0u);

  // The constructor makes the one check; the explicit call after it is answered from the cache, so
  // the count stays at 1.
  MinioObjectStorage storage(config_for(server));
  EXPECT_EQ(storage.bucket_exists_cache(), true);
  storage._ensure_bucket_exists();
  EXPECT_EQ(present->size(), 1u);

  MinioConfig fresh = config_for(server);
  fresh.bucket = "fresh";
  // HEAD gives 404, which reads as "missing" and not as an error, so a PUT follows and the cache
  // ends as true.
  MinioObjectStorage made(fresh);
  EXPECT_EQ(made.bucket_exists_cache(), true);
  EXPECT_EQ(absent->size(), 1u);
  EXPECT_EQ(created->size(), 1u);
}

// A store that answers each object call, keeping the requests.
std::vector<net::Route> object_routes(const std::shared_ptr<RequestLog>& log) {
  // All routes share one log, so its size is the total over the bucket check and the object calls.
  return {answer("HEAD", "/bucket", 200, "", log), answer("PUT", "/bucket/k", 200, "", log),
          answer("GET", "/bucket/k", 200, "data", log), answer("HEAD", "/bucket/k", 200, "", log),
          answer("DELETE", "/bucket/k", 204, "", log)};
}

// Connections open at the same time from one host have different source ports, so the number of
// distinct ports stands for the number of connections.
std::size_t connections_of(const RequestLog& log) {
  std::set<std::uint16_t> ports;
  for (const auto& request : log.all()) ports.insert(request.remote_port);
  return ports.size();
}

// Guards the reuse of loops: were each call to run on a loop of its own, the connection would not
// survive until the next call.
TEST(MinioObjectStorage, CallsReuseTheConnectionOfEarlierCalls) {
  auto log = std::make_shared<RequestLog>();
  ThreadedServer server(object_routes(log));
  MinioObjectStorage storage(config_for(server));
  for (int i = 0; i < 3; ++i) {
    storage.upload("k", std::string("data"));
    EXPECT_EQ(storage.get("k"), "data");
    EXPECT_TRUE(storage.object_exists("k"));
    storage.delete_("k");
  }
  // One bucket check from the constructor plus 3 rounds of 4 calls makes 13.
  EXPECT_EQ(log->size(), 13u);
  EXPECT_EQ(connections_of(*log), 1u);
}

TEST(MinioObjectStorageConcurrency, CallsFromSeveralThreadsAtOnceEachGetAnAnswer) {
  auto log = std::make_shared<RequestLog>();
  ThreadedServer server(object_routes(log));
  // The check is left to the first upload, so that the threads meet at the mutex.
  MinioObjectStorage storage(config_for(server), /*ensure_bucket=*/false);
  constexpr int kThreads = 4;
  // Atomic because the threads add to it at the same time.
  std::atomic<int> answered = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        storage.upload("k", std::string("data"));  // every thread races for the one bucket check
        if (storage.get("k") == "data") ++answered;
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, kThreads * 5);
  // 4 threads with 5 rounds of an upload and a get make 40 requests, and the single check brings
  // them to 41.
  EXPECT_EQ(log->size(), 1u + 2 * kThreads * 5);  // the bucket was checked once
  // An upper bound and not an exact count: threads that happen to run one after another may share
  // a connection.
  EXPECT_LE(connections_of(*log), static_cast<std::size_t>(kThreads));
}

// Covers a refused check, a refused creation and a creation that fails otherwise, and what each
// leaves in the cache.
TEST(MinioObjectStorage, MapsBucketCheckFailures) {
  auto checks = std::make_shared<RequestLog>();
  auto creations = std::make_shared<RequestLog>();
  // The creation script refuses first, then fails with a server error. Its third answer would let
  // a further creation succeed, so the final count of 2 shows that none was tried.
  ThreadedServer server({answer("HEAD", "/denied", 403), answer("HEAD", "/bucket", 404, "", checks),
                         scripted("PUT", "/bucket", {{403, error_xml("AccessDenied")}, {500, error_xml("InternalError")},
                                                     {200, ""}},
                                  creations)});
  MinioConfig denied = config_for(server);
  denied.bucket = "denied";
  // Here the check itself is refused: a HEAD answered by a bare 403 is reported as AccessDenied
  // and gives the same message as a refused creation.
  EXPECT_EQ(error_of<PermissionError>([&] { MinioObjectStorage s(denied); }).message(),
            "Access denied: Insufficient permissions to create bucket 'denied'. Please check your AWS/MinIO user "
            "permissions.");

  MinioObjectStorage storage(config_for(server), false);
  const auto refused = error_of<PermissionError>([&] { storage._ensure_bucket_exists(); });
  EXPECT_NE(refused.message().find("'bucket'"), std::string::npos);
  // The server said the bucket is missing, and that answer is kept: a later check asks nothing
  // and tries no creation, so the upload goes to the missing bucket.
  EXPECT_EQ(storage.bucket_exists_cache(), false);
  storage._ensure_bucket_exists();
  // The cached false does not stop the upload. It is sent, the server has no route for
  // "/bucket/k", and the error carries the upload's message rather than the bucket's.
  const auto upload = error_of<host::ConnectionError>([&] { storage.upload("k", std::string("x")); });
  EXPECT_EQ(upload.message().rfind("Failed to upload object 'k' to Minio: ", 0), 0u) << upload.message();
  EXPECT_EQ(checks->size(), 1u);
  EXPECT_EQ(creations->size(), 1u);

  // The cache belongs to the object, so a second storage asks again and its creation draws the
  // second answer of the script.
  MinioObjectStorage other(config_for(server), false);
  const auto failed = error_of<host::ConnectionError>([&] { other._ensure_bucket_exists(); });
  EXPECT_EQ(failed.message().rfind("Failed to create bucket 'bucket': S3 operation failed; code: InternalError", 0), 0u)
      << failed.message();
  // The cause still holds the client's own error, so callers can get at its code.
  EXPECT_THROW(std::rethrow_exception(failed.cause()), minio::S3Error);
  EXPECT_EQ(other.bucket_exists_cache(), false);
  EXPECT_EQ(creations->size(), 2u);
}

// Pins the difference to the object operations, which turn the same failure into
// host::ConnectionError.
TEST(MinioObjectStorage, NetworkFailuresOfTheBucketCheckPassUnchanged) {
  std::string endpoint;
  {
    // Lives only for this block: it supplies an endpoint that is well formed but no longer served.
    ThreadedServer gone({});
    endpoint = gone.endpoint();
  }
  EXPECT_THROW(MinioObjectStorage(MinioConfig{endpoint, "a", "s", "b", false}), minio::HTTPError);
}

// A stream buffer that cannot tell its position.
class NoSeekBuffer : public std::streambuf {
 public:
  // Offers three readable characters but overrides no seek function. The seekoff of std::streambuf
  // returns -1, so tellg fails although reading would work.
  NoSeekBuffer() { setg(data_, data_, data_ + 3); }

 private:
  char data_[3] = {'a', 'b', 'c'};
};

// Checks the measured length, that the position is put back, and the errors for empty and
// unseekable data.
TEST(MinioObjectStorage, PreparesBytesAndStreamsWithWhatRemains) {
  auto [bytes, length] = MinioObjectStorage::_prepare_file_stream(std::string("abc"));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::get<std::string>(bytes), "abc");

  std::istringstream stream("0123456789");
  // Standing at 3 of 10 characters leaves 7, and the position must still be 3 afterwards.
  stream.seekg(3);
  EXPECT_EQ(MinioObjectStorage::_prepare_file_stream(std::ref<std::istream>(stream)).second, 7u);
  EXPECT_EQ(stream.tellg(), 3);

  // Reads the stream to its end, so that nothing remains: end and position are both 10 and the
  // length is 0.
  std::string rest((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // Copying the FileStream copies the reference, so the second case measures the drained stream
  // itself.
  for (FileStream empty : {FileStream(std::string()), FileStream(std::ref<std::istream>(stream))})
    EXPECT_EQ(error_of<host::ValueError>([&] { MinioObjectStorage::_prepare_file_stream(empty); }).message(),
              "File stream is empty.");

  NoSeekBuffer buffer;
  std::istream unseekable(&buffer);
  // Fails at the first tellg, before any seek. The cause is the OSError that invalid_stream wraps.
  const auto invalid = error_of<host::ValueError>(
      [&] { MinioObjectStorage::_prepare_file_stream(std::ref<std::istream>(unseekable)); });
  EXPECT_EQ(invalid.message(), "Invalid file stream: the stream cannot report its position");
  EXPECT_THROW(std::rethrow_exception(invalid.cause()), host::OSError);
}

// Gives each operation the store's error answers and checks which become a special result and
// which a host::ConnectionError.
TEST(MinioObjectStorage, MapsObjectFailuresToTheLibrarysKinds) {
  // An answer to HEAD cannot carry the code in a body, so it travels in a header. Without it a 404
  // for an object reads as NoSuchKey.
  const net::Headers no_bucket{{"x-amz-error-code", "NoSuchBucket"}};
  ThreadedServer server({
      answer("HEAD", "/bucket", 200),
      answer("GET", "/bucket/missing", 404, error_xml("NoSuchKey")),
      answer("GET", "/bucket/nobucket", 404, error_xml("NoSuchBucket")),
      answer("GET", "/bucket/denied", 403, error_xml("AccessDenied")),
      answer("DELETE", "/bucket/missing", 404, error_xml("NoSuchKey")),
      answer("DELETE", "/bucket/denied", 403, error_xml("AccessDenied")),
      answer("HEAD", "/bucket/missing", 404),
      answer("HEAD", "/bucket/nobucket", 404, "", nullptr, no_bucket),
      answer("HEAD", "/bucket/present", 200),
      answer("HEAD", "/bucket/denied", 403),
      answer("PUT", "/bucket/denied", 403, error_xml("AccessDenied")),
      answer("GET", "/bucket", 200,
             "<ListBucketResult><Contents><Key>p/a</Key></Contents><CommonPrefixes><Prefix>p/d/</Prefix>"
             "</CommonPrefixes></ListBucketResult>"),
  });
  MinioObjectStorage storage(config_for(server));

  const auto missing = error_of<host::KeyError>([&] { storage.get("missing"); });
  EXPECT_EQ(missing.message(), "Object with key 'missing' not found");
  EXPECT_THROW(std::rethrow_exception(missing.cause()), minio::S3Error);
  // Also a 404, like the missing key above, yet not a KeyError: the code decides, not the status.
  EXPECT_EQ(error_of<host::ConnectionError>([&] { storage.get("nobucket"); }).message().rfind("Failed to get object 'nobucket': ", 0), 0u);
  EXPECT_EQ(error_of<host::ConnectionError>([&] { storage.get("denied"); }).message().rfind("Failed to get object 'denied': S3 operation failed; code: AccessDenied", 0), 0u);
  // The same NoSuchKey that get raises as a KeyError is swallowed by delete_.
  EXPECT_NO_THROW(storage.delete_("missing"));
  EXPECT_EQ(error_of<host::ConnectionError>([&] { storage.delete_("denied"); }).message().rfind("Failed to delete object 'denied': ", 0), 0u);
  EXPECT_FALSE(storage.object_exists("missing"));
  // A missing bucket gives false here, whereas get raised for it.
  EXPECT_FALSE(storage.object_exists("nobucket"));
  EXPECT_TRUE(storage.object_exists("present"));
  // A refusal must not be mistaken for absence, so it is raised.
  EXPECT_EQ(error_of<host::ConnectionError>([&] { storage.object_exists("denied"); }).message().rfind("Failed to check object existence 'denied': ", 0), 0u);
  EXPECT_EQ(error_of<host::ConnectionError>([&] { storage.upload("denied", std::string("x")); }).message().rfind("Failed to upload object 'denied' to Minio: ", 0), 0u);
  // The listing holds one object and one common prefix, and both come back as plain strings in
  // that order.
  EXPECT_EQ(storage.list_objects("p/"), (std::vector<std::string>{"p/a", "p/d/"}));

  // Zero and negative hours are stopped by the storage's own check, before the client is called.
  EXPECT_EQ(error_of<host::ValueError>([&] { storage.generate_presigned_url("k", 0); }).message(),
            "Expiration time must be positive");
  EXPECT_THROW(storage.generate_presigned_url("k", -1), host::ValueError);
  // The default of 24 hours times 3600 gives 86400 seconds.
  EXPECT_NE(storage.generate_presigned_url("k").find("X-Amz-Expires=86400"), std::string::npos);
  EXPECT_THROW(storage.generate_presigned_url("k", 24 * 8), host::ValueError);  // beyond the 7 days S3 allows
}

// Checks that the message start names the operation and that the client's network error is kept as
// the cause.
TEST(MinioObjectStorage, MapsNetworkFailuresOfOperations) {
  std::string endpoint;
  {
    ThreadedServer gone({});
    endpoint = gone.endpoint();
  }
  // The bucket check is switched off, since it would fail in the constructor with
  // minio::HTTPError. Upload is absent from the cases below for the same reason: it would run that
  // check first.
  MinioObjectStorage storage(MinioConfig{endpoint, "a", "s", "b", false}, false);
  struct Case {
    std::function<void()> call;
    const char* start;
  } cases[] = {
      {[&] { storage.get("k"); }, "A network error occurred during object retrieval: "},
      {[&] { storage.delete_("k"); }, "A network error occurred during file deletion: "},
      {[&] { storage.object_exists("k"); }, "A network error occurred while checking object existence: "},
      {[&] { storage.list_objects(); }, "A network error occurred while listing objects: "},
  };
  for (const auto& c : cases) {
    const auto error = error_of<host::ConnectionError>(c.call);
    EXPECT_EQ(error.message().rfind(c.start, 0), 0u) << error.message();
    EXPECT_THROW(std::rethrow_exception(error.cause()), minio::HTTPError);
  }
}

}  // namespace
}  // namespace tavren_agents::storage::clients
