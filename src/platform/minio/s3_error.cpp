/*
 * Builds the S3Error for a failed reply from whatever the server supplied. error_from_response
 * tries the XML body first, then the error headers, and last a table of statuses, so a reply
 * without a body still gets a code. The constructor joins the non-empty parts into one message and
 * keeps them as separate fields too.
 */
#include "platform/minio/s3_error.hpp"

#include "platform/minio/xml_reader.hpp"

namespace minio {

namespace {

std::string describe(std::string_view code, std::string_view message, std::string_view resource,
                     std::string_view request_id) {
  std::string out = "S3 operation failed; code: " + std::string(code);
  if (!message.empty()) out += ", message: " + std::string(message);
  if (!resource.empty()) out += ", resource: " + std::string(resource);
  if (!request_id.empty()) out += ", request_id: " + std::string(request_id);
  return out;
}

// Used when neither body nor headers name a code. The two flags matter only for 404, where the
// object is tested first, because a request for an object names its bucket too.
std::string code_from_status(int status, bool has_object, bool has_bucket) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 307: return "Redirect";
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return has_object ? "NoSuchKey" : has_bucket ? "NoSuchBucket" : "ResourceNotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 411: return "MissingContentLength";
    case 412: return "PreconditionFailed";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return "UnknownError";
  }
}

}  // namespace

S3Error::S3Error(std::string code, std::string message, std::string resource, std::string request_id, int status,
                 std::string bucket_name, std::string object_name)
    : host::Exception(describe(code, message, resource, request_id)),
      code_(std::move(code)),
      server_message_(std::move(message)),
      resource_(std::move(resource)),
      request_id_(std::move(request_id)),
      status_(status),
      bucket_name_(std::move(bucket_name)),
      object_name_(std::move(object_name)) {}

S3Error error_from_response(int status, const net::Headers& headers, std::string_view body,
                            std::string_view bucket_name, std::string_view object_name) {
  std::string request_id = net::find_header(headers, "x-amz-request-id").value_or("");
  // A stand-by built from the request, such as "/b/k", for replies that name no resource.
  std::string resource = "/" + std::string(bucket_name);
  if (!object_name.empty()) resource += "/" + std::string(object_name);

  // Skips the parser for replies that cannot be XML, such as the empty body of a HEAD.
  if (body.find('<') != std::string_view::npos) {
    try {
      const XmlElement root = parse_xml(body);
      // Well-formed XML is not enough: without an Error root that has a Code, the headers and
      // status decide.
      if (root.name == "Error" && root.child("Code")) {
        return S3Error(root.child_text("Code"), root.child_text("Message"), root.child_text("Resource", resource),
                       root.child_text("RequestId", request_id), status, std::string(bucket_name),
                       std::string(object_name));
      }
    } catch (const host::ValueError&) {
      // Not an S3 error document (a proxy's HTML page, say): judged by its status below.
    }
  }
  std::string code = net::find_header(headers, "x-amz-error-code")
                         .value_or(net::find_header(headers, "x-minio-error-code").value_or(""));
  std::string message = net::find_header(headers, "x-amz-error-message").value_or("");
  if (code.empty()) code = code_from_status(status, !object_name.empty(), !bucket_name.empty());
  return S3Error(std::move(code), std::move(message), std::move(resource), std::move(request_id), status,
                 std::string(bucket_name), std::string(object_name));
}

}  // namespace minio
