// An S3 client for S3-compatible object stores: path-style addressing (http(s)://endpoint/bucket/key),
// requests signed with signature version 4, TLS on or off.
//
//   minio::Minio client("127.0.0.1:9000", access_key, secret_key, /*secure=*/false);
//   if (!co_await client.bucket_exists("b")) co_await client.make_bucket("b");
//   co_await client.put_object("b", "k", std::string("data"), "text/plain", {{"origin", "x"}});
//   std::string data = co_await client.get_object("b", "k");
//
// Errors: S3Error for an error answer of the server, HTTPError for a failure of the network (the
// net error as its cause), host::ValueError for arguments the client refuses, InvalidResponseError
// for replies it cannot read.
//
// Threads: a client is fixed at construction and each call makes its HTTP client on the loop it
// runs on, so calls may come from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "platform/minio/s3_error.hpp"
#include "net/http_message.hpp"

namespace minio {

// User metadata of an object, sent as "x-amz-meta-<name>" headers.
using Metadata = std::map<std::string, std::string>;

struct ObjectStat {
  std::string bucket_name;
  std::string object_name;
  std::uint64_t size = 0;
  std::string etag;
  std::string content_type;
  std::string last_modified;  // as the server sent it (an HTTP date)
  Metadata metadata;          // user metadata, names lower-cased, without the "x-amz-meta-" prefix
};

struct ListedObject {
  std::string object_name;
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;
  bool is_dir = false;  // a common prefix of a listing that is not recursive
};

struct ListOptions {
  std::string prefix;
  // Without recursion, keys are grouped at the next "/" after the prefix: each group is one
  // entry whose name ends in "/".
  bool recursive = false;
  int page_size = 1000;  // keys asked for per request
};

class Minio {
 public:
  // `endpoint` is "host" or "host:port", without scheme or path (host::ValueError otherwise).
  Minio(std::string endpoint, std::string access_key, std::string secret_key, bool secure = true,
        std::string region = "us-east-1", net::RequestOptions options = default_request_options());

  static net::RequestOptions default_request_options();

  host::Task<bool> bucket_exists(std::string bucket_name);
  host::Task<void> make_bucket(std::string bucket_name);

  // Uploads `data` as the object. Without a content type the object is stored as
  // "application/octet-stream".
  host::Task<void> put_object(std::string bucket_name, std::string object_name, std::string data,
                              std::optional<std::string> content_type = std::nullopt, Metadata metadata = {});
  // Uploads the next `length` bytes of `data`, read from where the stream stands; the stream must
  // stay alive until the task ends. A stream that ends sooner raises host::ValueError.
  host::Task<void> put_object(std::string bucket_name, std::string object_name, std::istream& data,
                              std::uint64_t length, std::optional<std::string> content_type = std::nullopt,
                              Metadata metadata = {});

  host::Task<std::string> get_object(std::string bucket_name, std::string object_name);
  // S3 answers a removal of a missing object with success.
  host::Task<void> remove_object(std::string bucket_name, std::string object_name);
  // A missing object: S3Error "NoSuchKey" (or "NoSuchBucket" when the server names it).
  host::Task<ObjectStat> stat_object(std::string bucket_name, std::string object_name);
  // Every entry under the prefix, page after page, in the server's order.
  host::Task<std::vector<ListedObject>> list_objects(std::string bucket_name, ListOptions options = {});

  // A URL through which anyone can GET the object until it expires (1 second to 7 days, else
  // host::ValueError). `response_headers` ("response-content-type", ...) are signed into it.
  // Made locally: no request is sent.
  std::string presigned_get_object(const std::string& bucket_name, const std::string& object_name,
                                   std::chrono::seconds expires = std::chrono::hours(24 * 7),
                                   const std::map<std::string, std::string>& response_headers = {},
                                   std::optional<std::chrono::system_clock::time_point> request_date =
                                       std::nullopt) const;

  const std::string& endpoint() const noexcept { return endpoint_; }
  bool secure() const noexcept { return secure_; }

 private:
  struct Call;
  host::Task<net::Response> execute(Call call) const;
  std::string base_url() const;

  std::string endpoint_;
  std::string authority_;  // the Host header: the port only when it is not the scheme's default
  std::string access_key_;
  std::string secret_key_;
  bool secure_;
  std::string region_;
  net::RequestOptions options_;
};

}  // namespace minio
