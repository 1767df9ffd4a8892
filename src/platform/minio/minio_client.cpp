/*
 * Turns bucket and object operations into signed HTTP requests against an S3-style endpoint and
 * reads the replies back into plain values. The operations that reach the server check their
 * arguments, fill a Call and pass it to execute, which signs and sends it and raises an S3Error
 * for a status outside 2xx. Listing repeats that round trip page by page, while presigning skips
 * execute and only computes a URL. The members are set in the constructor and only read
 * afterwards, so calls share no changing state.
 */
#include "platform/minio/minio_client.hpp"

#include <algorithm>
#include <cctype>
#include <istream>

#include "platform/minio/sigv4.hpp"
#include "platform/minio/xml_reader.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace minio {

namespace {

// 5 * 1024^3 = 5,368,709,120 bytes. The ULL suffix matters: the product does not fit in a 32-bit
// int.
constexpr std::uint64_t kMaxSinglePut = 5ULL * 1024 * 1024 * 1024;
// 604,800 seconds. It is signed so that it compares cleanly with the signed count() of a duration.
constexpr long long kMaxPresignSeconds = 7LL * 24 * 3600;
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The bucket forms one segment of the path, so a slash inside it is refused. Finer naming rules,
// such as length or letter case, are left to the server.
void check_bucket_name(std::string_view bucket) {
  if (bucket.empty()) throw host::ValueError("Bucket name cannot be empty.");
  if (bucket.find('/') != std::string_view::npos || has_line_break(bucket))
    throw host::ValueError("Bucket name contains invalid characters: '" + std::string(bucket) + "'");
}

// An empty name must not get past this point: execute reads an empty object as a request on the
// bucket itself, so a DELETE meant for an object would address the whole bucket.
void check_object_name(std::string_view object) {
  if (object.empty()) throw host::ValueError("Object name cannot be empty.");
}

// Metadata names and values travel as headers: a line break in either would start a header of
// its own, so such metadata is refused rather than sent.
void add_metadata_headers(net::Headers& headers, const Metadata& metadata) {
  for (const auto& [name, value] : metadata) {
    // A colon is refused in the name only, because it would end the header name early. In a value
    // it is ordinary text, so "t:1" passes.
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
      throw host::ValueError("Invalid metadata entry '" + name + "'");
    headers.emplace_back(std::string(kMetaPrefix) + sigv4::lower(name), value);
  }
}

// Reads a size that came as text. Empty text gives 0, and one character that is not a digit turns
// the whole result into 0: "42" goes 4, then 42, while "42x" gives 0 and not 42.
std::uint64_t to_u64(std::string_view text) {
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

}  // namespace

// One request before signing. An empty object makes it a request on the bucket. Callers fill it
// with positional braces, and method, bucket and object are all strings, so reordering the fields
// would still compile but send the wrong request.
struct Minio::Call {
  std::string method;
  std::string bucket;
  std::string object;
  sigv4::Params query;
  net::Headers headers;
  std::string body;
};

net::RequestOptions Minio::default_request_options() {
  net::RequestOptions options;
  options.timeout = 300.0;
  options.connect_timeout = 30.0;
  // A redirect would carry the signature to another host; S3 errors are reported instead.
  options.follow_redirects = false;
  return options;
}

Minio::Minio(std::string endpoint, std::string access_key, std::string secret_key, bool secure, std::string region,
             net::RequestOptions options)
    : endpoint_(std::move(endpoint)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      secure_(secure),
      region_(std::move(region)),
      options_(std::move(options)) {
  if (endpoint_.empty()) throw host::ValueError("Endpoint cannot be empty.");
  // "/", "?" and "#" would begin a path, query or fragment, and "@" would make the text before it
  // user information. Each of them would change what the URL built from this text points to.
  if (endpoint_.find("://") != std::string::npos || endpoint_.find_first_of("/?#@") != std::string::npos)
    throw host::ValueError("Endpoint must be a host with an optional port, without scheme or path: '" + endpoint_ +
                           "'");
  // base_url() reads endpoint_ and secure_, which is why authority_ is filled here in the body,
  // once both are set.
  const net::Url url = net::parse_url(base_url() + "/");
  authority_ = url.authority();
  // Repeated here because a caller may pass options of its own that allow redirects.
  options_.follow_redirects = false;
}

// Ends without a slash; callers append a path that begins with one.
std::string Minio::base_url() const { return (secure_ ? "https://" : "http://") + endpoint_; }

// Takes the call by value, so that the coroutine owns its strings while it is suspended. Whatever
// has to be signed must be in the call already, since the signature is computed once, just before
// sending.
host::Task<net::Response> Minio::execute(Call call) const {
  std::string path = "/" + sigv4::uri_encode(call.bucket);
  // Slashes in a key stay as path separators: bucket "b" with key "dir/k 1" gives "/b/dir/k%201".
  if (!call.object.empty()) path += "/" + sigv4::uri_encode(call.object, /*encode_slash=*/false);

  // Read once and used for both the x-amz-date header and the signature. Two separate readings
  // could fall in different seconds, and the server would then reject the signature.
  const auto now = std::chrono::system_clock::now();
  const std::string payload_hash = sigv4::sha256_hex(call.body);
  net::Headers headers = std::move(call.headers);
  headers.emplace_back("x-amz-date", sigv4::amz_date(now));
  headers.emplace_back("x-amz-content-sha256", payload_hash);

  // The host is signed from authority_, the same value that goes into the Host header below. The
  // query is handed over unencoded, the path already encoded.
  sigv4::RequestToSign to_sign{call.method, path, call.query, {{"host", authority_}}, payload_hash};
  for (const auto& [name, value] : headers) {
    const std::string n = sigv4::lower(name);
    // Only these headers, together with the host, enter the signature. rfind(prefix, 0) == 0 is a
    // test for "starts with". The loop runs before Authorization is added, as a signature cannot
    // cover itself.
    if (n.rfind("x-amz-", 0) == 0 || n == "content-type" || n == "content-md5") to_sign.headers.emplace_back(n, value);
  }
  headers.emplace_back("Authorization",
                       sigv4::authorization(to_sign, {access_key_, secret_key_}, region_, now));
  headers.emplace_back("Host", authority_);

  std::string target = path;
  if (!call.query.empty()) {
    std::string query;
    // The first pair gets no "&", so a listing starts "list-type=2&max-keys=1000". Names and
    // values are encoded separately, which keeps an "&" or "=" inside a value from splitting it.
    for (const auto& [k, v] : call.query) query += (query.empty() ? "" : "&") + sigv4::uri_encode(k) + "=" + sigv4::uri_encode(v);
    target += "?" + query;
  }

  net::Request request;
  request.method = call.method;
  request.url = base_url() + target;
  request.headers = std::move(headers);
  // Moved only now, after the payload hash above has read the body.
  request.body = std::move(call.body);
  request.options = options_;

  net::HttpClient http(options_);
  net::Response response;
  try {
    // Built apart from the co_await: g++ 12 mishandles non-trivial temporaries that live across one.
    auto pending = http.request(std::move(request));
    response = co_await std::move(pending);
  } catch (const host::OSError& e) {  // connection failures and time-outs
    throw HTTPError(e.message(), std::current_exception());
  } catch (const net::TooManyRedirects& e) {
    throw HTTPError(e.message(), std::current_exception());
  }
  // With redirects off, a 3xx answer ends up here too and becomes an S3Error. call.bucket and
  // call.object are still whole, because only the headers and the body were moved out.
  if (response.status < 200 || response.status >= 300)
    throw error_from_response(response.status, response.headers, response.body, call.bucket, call.object);
  co_return response;
}

// The HEAD reply has no body, so a 404 gets its code from the status, and for a bucket that is
// "NoSuchBucket". Other errors, such as a 403, are thrown on: false means missing, not unreachable
// or forbidden.
host::Task<bool> Minio::bucket_exists(std::string bucket_name) {
  check_bucket_name(bucket_name);
  try {
    auto pending = execute({"HEAD", bucket_name, {}, {}, {}, {}});
    co_await std::move(pending);
  } catch (const S3Error& e) {
    if (e.code() == "NoSuchBucket") co_return false;
    throw;
  }
  co_return true;
}

host::Task<void> Minio::make_bucket(std::string bucket_name) {
  check_bucket_name(bucket_name);
  std::string body;
  // S3 takes a request without a body to mean us-east-1 and does not accept that name as a
  // LocationConstraint, so it is left out. A region such as "eu-west-1" is sent in the body.
  if (region_ != "us-east-1" && !region_.empty())
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           region_ + "</LocationConstraint></CreateBucketConfiguration>";
  auto pending = execute({"PUT", bucket_name, {}, {}, {}, std::move(body)});
  co_await std::move(pending);
}

host::Task<void> Minio::put_object(std::string bucket_name, std::string object_name, std::string data,
                                   std::optional<std::string> content_type, Metadata metadata) {
  check_bucket_name(bucket_name);
  check_object_name(object_name);
  if (data.size() > kMaxSinglePut) throw host::ValueError("Object size exceeds the 5 GiB limit of one upload.");
  net::Headers headers;
  // The default replaces only an absent type; an empty string given by the caller is kept.
  const std::string type = content_type.value_or("application/octet-stream");
  if (has_line_break(type)) throw host::ValueError("Invalid content type");
  headers.emplace_back("Content-Type", type);
  add_metadata_headers(headers, metadata);
  auto pending = execute({"PUT", std::move(bucket_name), std::move(object_name), {}, std::move(headers), std::move(data)});
  co_await std::move(pending);
}

host::Task<void> Minio::put_object(std::string bucket_name, std::string object_name, std::istream& data,
                                   std::uint64_t length, std::optional<std::string> content_type, Metadata metadata) {
  // Checked before the buffer is allocated, although the overload called below tests the size
  // again.
  if (length > kMaxSinglePut) throw host::ValueError("Object size exceeds the 5 GiB limit of one upload.");
  // The whole payload is held in memory, since execute needs its hash before the first header can
  // be sent.
  std::string body(static_cast<std::size_t>(length), '\0');
  data.read(body.data(), static_cast<std::streamsize>(length));
  // gcount() tells how many bytes the read delivered: asking for 10 from a stream holding "abc"
  // gives 3, and nothing is sent. The names are checked later, in the other overload, when the
  // stream has already moved on.
  const auto got = static_cast<std::uint64_t>(data.gcount());
  if (got != length)
    throw host::ValueError("The stream ended after " + std::to_string(got) + " of " + std::to_string(length) +
                           " bytes.");
  auto pending = put_object(std::move(bucket_name), std::move(object_name), std::move(body), std::move(content_type),
                            std::move(metadata));
  co_await std::move(pending);
}

host::Task<std::string> Minio::get_object(std::string bucket_name, std::string object_name) {
  check_bucket_name(bucket_name);
  check_object_name(object_name);
  auto pending = execute({"GET", std::move(bucket_name), std::move(object_name), {}, {}, {}});
  // Not const, so that the body can be moved out to the caller and not copied.
  net::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

host::Task<void> Minio::remove_object(std::string bucket_name, std::string object_name) {
  check_bucket_name(bucket_name);
  check_object_name(object_name);
  auto pending = execute({"DELETE", std::move(bucket_name), std::move(object_name), {}, {}, {}});
  co_await std::move(pending);
}

host::Task<ObjectStat> Minio::stat_object(std::string bucket_name, std::string object_name) {
  check_bucket_name(bucket_name);
  check_object_name(object_name);
  // The names are copied into the call, because they are moved into the result further down.
  auto pending = execute({"HEAD", bucket_name, object_name, {}, {}, {}});
  const net::Response response = co_await std::move(pending);
  ObjectStat stat;
  stat.bucket_name = std::move(bucket_name);
  stat.object_name = std::move(object_name);
  // A reply to HEAD states the object's length without sending it. A missing or malformed header
  // gives 0.
  stat.size = to_u64(response.header("Content-Length").value_or("0"));
  stat.etag = response.header("ETag").value_or("");
  // The server wraps the ETag in double quotes: "\"e1\"" becomes "e1".
  stat.etag.erase(std::remove(stat.etag.begin(), stat.etag.end(), '"'), stat.etag.end());
  stat.content_type = response.header("Content-Type").value_or("");
  stat.last_modified = response.header("Last-Modified").value_or("");
  for (const auto& [name, value] : response.headers) {
    const std::string n = sigv4::lower(name);
    // Header names are compared in lower case, as servers may vary it: "X-Amz-Meta-Origin" is
    // stored under "origin", the text after the 11 characters of the prefix.
    if (n.rfind(kMetaPrefix, 0) == 0) stat.metadata[n.substr(kMetaPrefix.size())] = value;
  }
  co_return stat;
}

host::Task<std::vector<ListedObject>> Minio::list_objects(std::string bucket_name, ListOptions options) {
  check_bucket_name(bucket_name);
  if (options.page_size < 1 || options.page_size > 1000)
    throw host::ValueError("page_size must be between 1 and 1000");
  std::vector<ListedObject> out;
  // Empty for the first page, then the token that the previous page gave.
  std::string token;
  for (;;) {
    sigv4::Params query{{"list-type", "2"}, {"max-keys", std::to_string(options.page_size)}, {"prefix", options.prefix}};
    if (!options.recursive) query.emplace_back("delimiter", "/");
    if (!token.empty()) query.emplace_back("continuation-token", token);
    auto pending = execute({"GET", bucket_name, {}, std::move(query), {}, {}});
    const net::Response response = co_await std::move(pending);

    XmlElement root;
    try {
      // A parse failure is rethrown as InvalidResponseError; left as a ValueError it would look
      // like an argument the client had refused.
      root = parse_xml(response.body);
    } catch (const host::ValueError& e) {
      throw InvalidResponseError("Unreadable listing of bucket '" + bucket_name + "': " + e.message(),
                                 std::current_exception());
    }
    if (root.name != "ListBucketResult")
      throw InvalidResponseError("Unexpected listing reply of bucket '" + bucket_name + "': <" + root.name + ">");
    // Within a page the objects come before the grouped prefixes, so the combined result is not
    // sorted by name across the two kinds.
    for (const XmlElement* entry : root.children_named("Contents")) {
      ListedObject item;
      item.object_name = entry->child_text("Key");
      item.size = to_u64(entry->child_text("Size"));
      item.etag = entry->child_text("ETag");
      item.etag.erase(std::remove(item.etag.begin(), item.etag.end(), '"'), item.etag.end());
      item.last_modified = entry->child_text("LastModified");
      out.push_back(std::move(item));
    }
    for (const XmlElement* entry : root.children_named("CommonPrefixes")) {
      ListedObject item;
      item.object_name = entry->child_text("Prefix");
      item.is_dir = true;
      out.push_back(std::move(item));
    }
    // Anything but the exact text "true" ends the listing, a missing element included.
    if (root.child_text("IsTruncated") != "true") break;
    std::string next = root.child_text("NextContinuationToken");
    // An empty token would fetch the first page again and a repeated one the same page again, so
    // either could keep the loop running forever while the result grows.
    if (next.empty() || next == token)
      throw InvalidResponseError("Listing of bucket '" + bucket_name + "' is truncated but gives no new token");
    token = std::move(next);
  }
  co_return out;
}

std::string Minio::presigned_get_object(const std::string& bucket_name, const std::string& object_name,
                                        std::chrono::seconds expires,
                                        const std::map<std::string, std::string>& response_headers,
                                        std::optional<std::chrono::system_clock::time_point> request_date) const {
  check_bucket_name(bucket_name);
  check_object_name(object_name);
  // Both ends are allowed: 1 and 604,800 seconds pass, 0 and 604,801 do not.
  if (expires.count() < 1 || expires.count() > kMaxPresignSeconds)
    throw host::ValueError("expires must be between 1 second to 7 days");
  // The same encoded path goes into the URL and into the signature; if they differed, the server
  // would refuse the link.
  const std::string path = "/" + sigv4::uri_encode(bucket_name) + "/" + sigv4::uri_encode(object_name, false);
  sigv4::Params extra(response_headers.begin(), response_headers.end());
  return base_url() + path + "?" +
         sigv4::presigned_query("GET", authority_, path, extra, {access_key_, secret_key_}, region_,
                                request_date.value_or(std::chrono::system_clock::now()), expires.count());
}

}  // namespace minio
