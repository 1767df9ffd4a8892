/*
 * Runs the client against a local HTTP server with fixed routes, covering error mapping, paging,
 * uploads, refused arguments and presigned URLs. Each test that needs replies lists its routes,
 * points a client at that server and drives the tasks to their end with run_blocking. Where the
 * request itself matters, a shared RequestLog is filled by the route handler and read after the
 * calls have finished.
 */
#include "platform/minio/minio_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "host/task.hpp"
#include "platform/minio/testing/threaded_server.hpp"

namespace minio {
namespace {

using testing::RequestLog;
using testing::ThreadedServer;

// Builds a route that gives the same reply to each request. The handler captures by copy because
// it runs long after this function has returned; the log is a shared pointer, so its copies still
// write to the one log the test reads.
net::Route answer(std::string method, std::string path, int status, std::string body, net::Headers headers = {},
                  std::shared_ptr<RequestLog> log = nullptr) {
  return {std::move(method), std::move(path),
          [=](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
            if (log) log->add(request);
            net::ServerResponse response;
            response.status = status;
            response.body = body;
            response.headers = headers;
            co_return response;
          }};
}

Minio client_for(const ThreadedServer& server) { return Minio(server.endpoint(), "access", "secret", false); }

std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>r1</RequestId></Error>";
}

// Runs f and returns the S3Error it throws. Other exception types pass through and fail the test
// by themselves.
template <class F>
S3Error s3_error_of(F&& f) {
  try {
    f();
  } catch (const S3Error& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, as FAIL() would with a bare
  // return that a function with a result cannot use. The blank error below only satisfies the
  // return type.
  ADD_FAILURE() << "no S3Error";
  return S3Error("", "", "", "", 0, "", "");
}

TEST(MinioClient, MapsErrorRepliesToS3Codes) {
  // Three sources of a code are covered: an XML error document, an HTML page that is no such
  // document, and empty HEAD replies where the status alone decides.
  ThreadedServer server({
      answer("GET", "/b/denied", 403, error_xml("AccessDenied", "denied here")),
      answer("GET", "/b/html", 502, "<html><body>bad gateway</body></html>"),
      answer("HEAD", "/b/missing", 404, ""),
      answer("HEAD", "/gone", 404, ""),
      answer("HEAD", "/locked", 403, ""),
      answer("PUT", "/b/k", 500, error_xml("InternalError", "oops")),
      answer("PUT", "/b/signed", 403, error_xml("SignatureDoesNotMatch", "The request signature we calculated does not match")),
  });
  Minio client = client_for(server);

  S3Error denied = s3_error_of([&] { host::run_blocking(client.get_object("b", "denied")); });
  EXPECT_EQ(denied.code(), "AccessDenied");
  EXPECT_EQ(denied.server_message(), "denied here");
  EXPECT_EQ(denied.request_id(), "r1");
  EXPECT_EQ(denied.status(), 403);
  EXPECT_NE(std::string(denied.what()).find("AccessDenied"), std::string::npos);

  // The HTML page is not an Error document and 502 has no entry in the status table, so the
  // fallback code remains.
  EXPECT_EQ(s3_error_of([&] { host::run_blocking(client.get_object("b", "html")); }).code(), "UnknownError");
  // The same status 404 means NoSuchKey here, as the request names an object, and a plain false
  // for the bucket "gone" below.
  EXPECT_EQ(s3_error_of([&] { host::run_blocking(client.stat_object("b", "missing")); }).code(), "NoSuchKey");
  // A forbidden bucket must raise an error; answering false would claim that it does not exist.
  EXPECT_EQ(s3_error_of([&] { host::run_blocking(client.bucket_exists("locked")); }).code(), "AccessDenied");
  EXPECT_EQ(s3_error_of([&] { host::run_blocking(client.put_object("b", "k", std::string("x"))); }).code(),
            "InternalError");
  EXPECT_FALSE(host::run_blocking(client.bucket_exists("gone")));
  const S3Error bad_signature =
      s3_error_of([&] { host::run_blocking(client.put_object("b", "signed", std::string("x"))); });
  EXPECT_EQ(bad_signature.code(), "SignatureDoesNotMatch");
  // The reply does not name the object, so this value has to come from the request.
  EXPECT_EQ(bad_signature.object_name(), "signed");
}

TEST(MinioClient, ReportsNetworkFailuresAsHTTPError) {
  std::string endpoint;
  {
    // The server lives only inside this scope. Its endpoint string outlives it, so the client
    // connects to an address where the server no longer answers.
    ThreadedServer gone({});
    endpoint = gone.endpoint();
  }
  Minio client(endpoint, "access", "secret", false);
  try {
    host::run_blocking(client.get_object("b", "k"));
    FAIL() << "no error";
  } catch (const HTTPError& e) {
    // The network error that was caught must stay attached to the HTTPError.
    EXPECT_TRUE(e.cause());
  }
}

TEST(MinioClient, ListsEveryPageAndGroupsPrefixes) {
  auto log = std::make_shared<RequestLog>();
  // Answers by looking at the query: without a token it sends a truncated first page, with one the
  // final page. A client that dropped the token would therefore never reach the end.
  ThreadedServer server({{"GET", "/b", [log](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                            log->add(request);
                            std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated>"
                                               "<NextContinuationToken>t/1</NextContinuationToken>"
                                               "<Contents><Key>p/a</Key><Size>3</Size><ETag>\"e1\"</ETag></Contents>"
                                               "<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes>"
                                               "</ListBucketResult>";
                            if (request.query.count("continuation-token"))
                              body = "<ListBucketResult><IsTruncated>false</IsTruncated>"
                                     "<Contents><Key>p/b</Key><Size>4</Size></Contents></ListBucketResult>";
                            co_return net::ServerResponse::text(body, 200, "application/xml");
                          }}});
  Minio client = client_for(server);
  // The server ignores the page size, which is checked below only as the max-keys it was sent.
  // recursive stays false, so a delimiter is expected as well.
  const auto listed = host::run_blocking(client.list_objects("b", {.prefix = "p/", .page_size = 2}));
  // Two entries from the first page, the object "p/a" and the group "p/d/", and then "p/b" from
  // the second.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].object_name, "p/a");
  EXPECT_EQ(listed[0].size, 3u);
  EXPECT_EQ(listed[0].etag, "e1");
  EXPECT_EQ(listed[1].object_name, "p/d/");
  EXPECT_TRUE(listed[1].is_dir);
  EXPECT_EQ(listed[2].object_name, "p/b");

  const auto requests = log->all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query.at("prefix"), "p/");
  EXPECT_EQ(requests[0].query.at("delimiter"), "/");
  EXPECT_EQ(requests[0].query.at("max-keys"), "2");
  // The token contains a slash, so this also shows that it survives encoding in the query.
  EXPECT_EQ(requests[1].query.at("continuation-token"), "t/1");
}

TEST(MinioClient, RefusesAListingThatClaimsMorePagesWithoutAToken) {
  ThreadedServer server(
      {answer("GET", "/b", 200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>")});
  Minio client = client_for(server);
  // The first page already fails, since it claims to be truncated and its token is empty.
  EXPECT_THROW(host::run_blocking(client.list_objects("b", {.recursive = true})), InvalidResponseError);
}

TEST(MinioClient, UploadsWithTypeMetadataAndASignature) {
  auto log = std::make_shared<RequestLog>();
  ThreadedServer server({answer("PUT", "/b/{key}", 200, "", {}, log)});
  Minio client = client_for(server);

  std::istringstream stream("skip-payload");
  // Skips the 5 characters of "skip-", leaving the 7 of "payload". The upload has to start where
  // the stream stands and not at its beginning.
  stream.seekg(5);
  host::run_blocking(client.put_object("b", "a key", stream, 7, "text/plain", {{"Storage_Key", "t:1"}}));
  host::run_blocking(client.put_object("b", "raw", std::string("bytes")));

  const auto requests = log->all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "payload");
  // The server reports the path decoded; a space travels as %20.
  EXPECT_EQ(requests[0].path, "/b/a key");
  EXPECT_EQ(requests[0].header("content-type"), "text/plain");
  // The name is lower-cased and keeps its underscore, while the value keeps its colon.
  EXPECT_EQ(requests[0].header("x-amz-meta-storage_key"), "t:1");
  const std::string auth = requests[0].header("authorization").value_or("");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=access/", 0), 0u) << auth;
  // Signature version 4 lists signed names in lower case and in sorted order. The metadata header
  // must be among them, or it could be changed on the way without breaking the signature.
  EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-storage_key"),
            std::string::npos)
      << auth;
  // The secret key only feeds the signature and must not show up in the header as text.
  EXPECT_EQ(auth.find("secret"), std::string::npos);
  EXPECT_EQ(requests[1].header("content-type"), "application/octet-stream");
}

TEST(MinioClient, RefusesBadArgumentsBeforeSending) {
  auto log = std::make_shared<RequestLog>();
  ThreadedServer server({answer("PUT", "/b/{key}", 200, "", {}, log)});
  Minio client = client_for(server);
  std::istringstream short_stream("abc");
  // The stream holds 3 of the 10 bytes announced.
  EXPECT_THROW(host::run_blocking(client.put_object("b", "k", short_stream, 10)), host::ValueError);
  EXPECT_THROW(host::run_blocking(client.put_object("b", "k", std::string("x"), std::nullopt, {{"n", "v\r\nX-Evil: 1"}})),
               host::ValueError);
  EXPECT_THROW(host::run_blocking(client.put_object("", "k", std::string("x"))), host::ValueError);
  EXPECT_THROW(host::run_blocking(client.get_object("b", "")), host::ValueError);
  // The route logs each PUT to an object in bucket "b", so a count of zero shows that the two
  // refused uploads to that bucket sent nothing.
  EXPECT_EQ(log->size(), 0u);

  // One endpoint for each rule: empty, with a scheme, with a path, with user information.
  for (const char* endpoint : {"", "http://host:9000", "host:9000/path", "user@host"})
    EXPECT_THROW(Minio(endpoint, "a", "s"), host::ValueError) << endpoint;
  // The constructor only parses the endpoint and opens no connection, so the host need not exist.
  EXPECT_NO_THROW(Minio("storage.local:9000", "a", "s"));
}

TEST(MinioClient, PresignsLocallyWithinSevenDays) {
  Minio client("127.0.0.1:9000", "access", "secret", false);
  const std::string url =
      client.presigned_get_object("b", "dir/k 1", std::chrono::hours(1), {{"response-content-type", "text/plain"}});
  // The slash in the key stays a separator and the space becomes %20. In the query value checked
  // below, the slash is encoded as %2F.
  EXPECT_EQ(url.rfind("http://127.0.0.1:9000/b/dir/k%201?", 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_NE(url.find("response-content-type=text%2Fplain"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
  EXPECT_THROW(client.presigned_get_object("b", "k", std::chrono::seconds(0)), host::ValueError);
  // 169 hours are 608,400 seconds, one hour over the limit of 604,800.
  EXPECT_THROW(client.presigned_get_object("b", "k", std::chrono::hours(24 * 7 + 1)), host::ValueError);
}

}  // namespace
}  // namespace minio
