// The errors of the S3 client: an error answer of the server (S3Error, with its S3 code), a
// failure of the network under the client (HTTPError), and a reply the client cannot read.
#pragma once

#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "net/http_message.hpp"

namespace minio {

class S3Error : public host::Exception {
 public:
  S3Error(std::string code, std::string message, std::string resource, std::string request_id, int status,
          std::string bucket_name, std::string object_name);

  // The S3 error code, e.g. "NoSuchKey", "AccessDenied".
  const std::string& code() const noexcept { return code_; }
  // The server's own explanation (may be empty).
  const std::string& server_message() const noexcept { return server_message_; }
  const std::string& resource() const noexcept { return resource_; }
  const std::string& request_id() const noexcept { return request_id_; }
  int status() const noexcept { return status_; }
  const std::string& bucket_name() const noexcept { return bucket_name_; }
  const std::string& object_name() const noexcept { return object_name_; }
  std::string_view kind() const noexcept override { return "S3Error"; }

 private:
  std::string code_, server_message_, resource_, request_id_;
  int status_;
  std::string bucket_name_, object_name_;
};

// A failure of the transport: connection refused or reset, TLS failure, time-out. The net error
// is the cause.
class HTTPError : public host::Exception {
 public:
  using host::Exception::Exception;
  std::string_view kind() const noexcept override { return "HTTPError"; }
};

// A reply that is not what S3 answers (unreadable listing, a listing that claims more pages but
// gives no token).
class InvalidResponseError : public host::Exception {
 public:
  using host::Exception::Exception;
  std::string_view kind() const noexcept override { return "InvalidResponseError"; }
};

// The S3Error of a reply whose status is not 2xx. The code comes from the XML error body when
// there is one, else from an error-code header, else from the status (a body-less HEAD answered
// 404 names NoSuchKey for an object and NoSuchBucket for a bucket).
S3Error error_from_response(int status, const net::Headers& headers, std::string_view body,
                            std::string_view bucket_name, std::string_view object_name);

}  // namespace minio
