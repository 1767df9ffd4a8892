// The object storage client on an S3-compatible store: one bucket, checked (and created when
// missing) before the first upload, with the client's failures mapped to the library's error
// kinds. Every operation blocks until the store has answered; from a task on the event loop, run
// it through host::to_thread. The operations run on loops the object keeps (host::BlockingLoops),
// so one call reuses the connection an earlier one left open.
//
// Thread-safety: the operations may be called from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "tavren_agents/storage/base.hpp"

namespace minio {
class Minio;
}
namespace host {
class BlockingLoops;
}

namespace tavren_agents::storage::clients {

inline constexpr std::string_view S3_ERR_NO_SUCH_KEY = "NoSuchKey";
inline constexpr std::string_view S3_ERR_NO_SUCH_BUCKET = "NoSuchBucket";
inline constexpr std::string_view S3_ERR_ACCESS_DENIED = "AccessDenied";

// Configuration for MinIO object storage client.
struct MinioConfig {
  std::string endpoint;  // "host" or "host:port"
  std::string access_key;
  std::string secret_key;
  std::string bucket;
  bool secure = true;

  // Create MinioConfig from environment variables.
  // From OBJECT_STORAGE_URL, OBJECT_STORAGE_USER, OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET
  // (all required, not empty) and OBJECT_STORAGE_SECURE (true when unset). host::ValueError when
  // one of the four is missing.
  static MinioConfig from_env();
};

// A permission the store refused. The host kinds have no such error; it is an operating-system
// kind of failure, so it derives from host::OSError.
class PermissionError : public host::OSError {
 public:
  using host::OSError::OSError;
  std::string_view kind() const noexcept override { return "PermissionError"; }
};

class MinioObjectStorage : public BaseObjectStorageClient {
 public:
  // Without a configuration it is read from the environment. With `ensure_bucket` the bucket is
  // checked (and created) now; see _ensure_bucket_exists for its errors.
  explicit MinioObjectStorage(std::optional<MinioConfig> config = std::nullopt, bool ensure_bucket = true);
  ~MinioObjectStorage() override;

  std::string upload(const std::string& object_key, FileStream file_stream,
                     std::optional<std::string> filename = std::nullopt,
                     std::optional<std::string> content_type = std::nullopt,
                     std::optional<ObjectMetadata> metadata = std::nullopt) override;
  // host::KeyError when no object has the key.
  std::string get(const std::string& object_key) override;
  // A missing object is no error.
  void delete_(const std::string& object_key) override;
  bool object_exists(const std::string& object_key) override;
  // The keys below the prefix, grouped at the next "/" (a group is listed as its prefix).
  std::vector<std::string> list_objects(const std::string& prefix = "");
  std::string generate_presigned_url(
      const std::string& object_key, int expires = 24,
      std::optional<std::map<std::string, std::string>> response_headers = std::nullopt) override;

  // Ensure the bucket exists, creating it if necessary. Uses caching to avoid repeated bucket existence checks.
  // Checks the bucket once (calls waiting on a check under way), creating it when missing. A
  // refused check or creation ("AccessDenied") raises PermissionError; any other S3 error
  // host::ConnectionError. The server's answer is kept: after a failed creation the cache holds
  // false, and later checks return at once without asking or creating again.
  void _ensure_bucket_exists();
  // The stream to upload and the number of bytes it holds from where it stands.
  static std::pair<FileStream, std::uint64_t> _prepare_file_stream(FileStream file_stream);

  const MinioConfig& config() const noexcept { return config_; }
  const std::string& bucket() const noexcept { return bucket_; }
  // Not to be read while operations run.
  const std::optional<bool>& bucket_exists_cache() const noexcept { return bucket_exists_; }
  minio::Minio& client() noexcept { return *client_; }

 private:
  MinioConfig config_;
  std::unique_ptr<host::BlockingLoops> loops_;
  std::unique_ptr<minio::Minio> client_;
  std::string bucket_;
  std::mutex bucket_mutex_;
  std::optional<bool> bucket_exists_;
};


}  // namespace tavren_agents::storage::clients
