/*
 * Carries out object operations on one bucket by running the client's tasks to completion on the
 * loops the object keeps. An upload first passes the bucket check and then has its data measured;
 * the other operations go straight to the store. Failures of the object operations go through
 * guarded, while the bucket check maps its own and lets network failures out as minio::HTTPError.
 * The cached answer about the bucket is the state that changes between calls, and a mutex guards
 * the check that sets it.
 */
#include "tavren_agents/storage/clients/minio_client.hpp"

#include <istream>

#include "host/task.hpp"
#include "host/blocking_loops.hpp"
#include "platform/minio/minio_client.hpp"
#include "tavren_agents/storage/environment.hpp"

namespace tavren_agents::storage::clients {

namespace {

// Runs one client call and maps its failures: an S3 error answer and a network failure become
// host::ConnectionError with the given message starts; anything else passes unchanged.
template <class F>
auto guarded(F&& call, const std::string& s3_message, std::string_view network_message) {
  // Only the two client error types are caught, so a host::KeyError or host::ValueError raised
  // inside the call reaches the caller as it is. The original error travels along as the cause.
  try {
    return call();
  } catch (const minio::S3Error& e) {
    throw host::ConnectionError(s3_message + e.what(), std::current_exception());
  } catch (const minio::HTTPError& e) {
    throw host::ConnectionError(std::string(network_message) + e.what(), std::current_exception());
  }
}

// Throws and catches at once because std::current_exception() is null outside a handler: this way
// the ValueError carries the OSError as its cause.
[[noreturn]] void invalid_stream(const std::string& what) {
  try {
    throw host::OSError(what);
  } catch (const host::OSError& e) {
    throw host::ValueError("Invalid file stream: " + e.message(), std::current_exception());
  }
}

}  // namespace

MinioConfig MinioConfig::from_env() {
  auto endpoint = read_env("OBJECT_STORAGE_URL");
  auto access_key = read_env("OBJECT_STORAGE_USER");
  auto secret_key = read_env("OBJECT_STORAGE_PASSWORD");
  auto bucket = read_env("OBJECT_STORAGE_BUCKET");
  const auto secure = read_env("OBJECT_STORAGE_SECURE");
  // An unset variable and an empty one are refused alike, while a single space passes.
  // OBJECT_STORAGE_SECURE is left out because it has a default.
  for (const auto* value : {&endpoint, &access_key, &secret_key, &bucket}) {
    if (!*value || (*value)->empty())
      throw host::ValueError(
          "MinIO configuration incomplete. Required environment variables: OBJECT_STORAGE_URL, "
          "OBJECT_STORAGE_USER, OBJECT_STORAGE_PASSWORD, OBJECT_STORAGE_BUCKET");
  }
  // The default of true applies only when the variable is unset; one set to an empty string goes
  // to is_true_flag.
  return MinioConfig{*endpoint, *access_key, *secret_key, *bucket, secure ? is_true_flag(*secure) : true};
}

// Members are built in the order the class declares them, so config_ must stay ahead of client_
// and bucket_, which read it; the parameter has been moved from by then. An incomplete environment
// throws before loops or client exist. On destruction the client goes before the loops.
MinioObjectStorage::MinioObjectStorage(std::optional<MinioConfig> config, bool ensure_bucket)
    : config_(config ? std::move(*config) : MinioConfig::from_env()),
      loops_(std::make_unique<host::BlockingLoops>()),
      client_(std::make_unique<minio::Minio>(config_.endpoint, config_.access_key, config_.secret_key,
                                             config_.secure)),
      bucket_(config_.bucket) {
  if (ensure_bucket) _ensure_bucket_exists();
}

// Defined here because the header only forward-declares BlockingLoops and Minio, and unique_ptr
// needs the complete types to delete them.
MinioObjectStorage::~MinioObjectStorage() = default;

void MinioObjectStorage::_ensure_bucket_exists() {
  // Locked, unlike the rest of the client's state, so that uploads from several threads share the
  // one check instead of racing on the cache.
  const std::lock_guard lock(bucket_mutex_);
  // Tests whether an answer is stored, not whether it is true: a stored false returns here as
  // well.
  if (bucket_exists_) return;
  try {
    // The answer is stored before the creation is tried, so a failed creation leaves false behind.
    // If the check itself throws, the cache stays empty and the next call asks the store again.
    bucket_exists_ = loops_->run(client_->bucket_exists(bucket_));
    if (!*bucket_exists_) {
      loops_->run(client_->make_bucket(bucket_));
      bucket_exists_ = true;
    }
  } catch (const minio::S3Error& e) {
    // Errors of both the check and the creation arrive here. A minio::HTTPError matches no handler
    // and leaves unchanged.
    if (e.code() == S3_ERR_ACCESS_DENIED)
      throw PermissionError("Access denied: Insufficient permissions to create bucket '" + bucket_ +
                                "'. Please check your AWS/MinIO user permissions.",
                            std::current_exception());
    throw host::ConnectionError("Failed to create bucket '" + bucket_ + "': " + e.what(), std::current_exception());
  }
}

std::pair<FileStream, std::uint64_t> MinioObjectStorage::_prepare_file_stream(FileStream file_stream) {
  if (auto* bytes = std::get_if<std::string>(&file_stream)) {
    if (bytes->empty()) throw host::ValueError("File stream is empty.");
    // Read before the move below, since bytes points into file_stream.
    const auto length = static_cast<std::uint64_t>(bytes->size());
    return {std::move(file_stream), length};
  }
  // Only a reference is held, so the stream stays the caller's and must live until the upload is
  // done.
  std::istream& stream = std::get<std::reference_wrapper<std::istream>>(file_stream).get();
  // A stream read up to its end is still a stream: only the end-of-file flag is dropped.
  if (stream.rdstate() == std::ios::eofbit) stream.clear();
  // With the fail bit set, tellg gives -1, so a stream in a failed state is refused here.
  const std::istream::pos_type position = stream.tellg();
  if (position == std::istream::pos_type(-1)) invalid_stream("the stream cannot report its position");
  if (!stream.seekg(0, std::ios::end)) invalid_stream("the stream cannot seek to its end");
  const std::istream::pos_type end = stream.tellg();
  if (end == std::istream::pos_type(-1)) invalid_stream("the stream cannot report its position");
  // The position must be restored because the client reads from it. A stream of 10 bytes standing
  // at 3 is measured as 10 - 3 = 7 and left at 3.
  if (!stream.seekg(position)) invalid_stream("the stream cannot seek back to its position");
  // What is uploaded is what the stream holds from where it stands: the client reads from the
  // stream's position, so its whole size would promise bytes that lie behind that position.
  const auto length = static_cast<std::uint64_t>(end - position);
  if (length == 0) throw host::ValueError("File stream is empty.");
  return {std::move(file_stream), length};
}

std::string MinioObjectStorage::upload(const std::string& object_key, FileStream file_stream,
                                       std::optional<std::string>, std::optional<std::string> content_type,
                                       std::optional<ObjectMetadata> metadata) {
  // Stands outside guarded so that PermissionError and the bucket messages reach the caller as
  // they are. Once an answer is cached this costs a lock and a test.
  _ensure_bucket_exists();
  auto [data, length] = _prepare_file_stream(std::move(file_stream));
  minio::Metadata meta = metadata.value_or(ObjectMetadata{});
  guarded(
      [&] {
        // Bytes are moved into the client and bring their own size; a stream cannot, so its
        // measured length is passed with it.
        if (auto* bytes = std::get_if<std::string>(&data))
          loops_->run(client_->put_object(bucket_, object_key, std::move(*bytes), content_type, meta));
        else
          loops_->run(client_->put_object(bucket_, object_key,
                                                 std::get<std::reference_wrapper<std::istream>>(data).get(), length,
                                                 content_type, meta));
      },
      "Failed to upload object '" + object_key + "' to Minio: ", "A network error occurred during object upload: ");
  return object_key;
}

std::string MinioObjectStorage::get(const std::string& object_key) {
  return guarded(
      [&] {
        // The inner handler picks out the missing key before guarded can see it. The KeyError
        // passes through guarded, and the rethrown rest becomes a ConnectionError.
        try {
          return loops_->run(client_->get_object(bucket_, object_key));
        } catch (const minio::S3Error& e) {
          if (e.code() == S3_ERR_NO_SUCH_KEY)
            throw host::KeyError("Object with key '" + object_key + "' not found", std::current_exception());
          throw;
        }
      },
      "Failed to get object '" + object_key + "': ", "A network error occurred during object retrieval: ");
}

void MinioObjectStorage::delete_(const std::string& object_key) {
  guarded(
      [&] {
        // Deleting a key twice succeeds both times, as NoSuchKey is swallowed. A missing bucket is
        // still rethrown and ends as a ConnectionError.
        try {
          loops_->run(client_->remove_object(bucket_, object_key));
        } catch (const minio::S3Error& e) {
          if (e.code() != S3_ERR_NO_SUCH_KEY) throw;
        }
      },
      "Failed to delete object '" + object_key + "': ", "A network error occurred during file deletion: ");
}

bool MinioObjectStorage::object_exists(const std::string& object_key) {
  return guarded(
      [&] {
        // A missing bucket counts as a missing object here, unlike in get and delete_. Other
        // codes, such as a refusal, are raised, so false never stands for "could not tell".
        try {
          loops_->run(client_->stat_object(bucket_, object_key));
          return true;
        } catch (const minio::S3Error& e) {
          if (e.code() == S3_ERR_NO_SUCH_KEY || e.code() == S3_ERR_NO_SUCH_BUCKET) return false;
          throw;
        }
      },
      "Failed to check object existence '" + object_key + "': ",
      "A network error occurred while checking object existence: ");
}

std::vector<std::string> MinioObjectStorage::list_objects(const std::string& prefix) {
  return guarded(
      [&] {
        std::vector<std::string> keys;
        // A group's prefix arrives in object_name like a key, so the result may mix keys with
        // prefixes ending in "/".
        for (auto& entry : loops_->run(client_->list_objects(bucket_, {.prefix = prefix})))
          keys.push_back(std::move(entry.object_name));
        return keys;
      },
      "Failed to list objects in bucket '" + bucket_ + "': ", "A network error occurred while listing objects: ");
}

std::string MinioObjectStorage::generate_presigned_url(const std::string& object_key, int expires,
                                                       std::optional<std::map<std::string, std::string>> response_headers) {
  // Only the lower bound is checked here. The upper one is left to the client, whose
  // host::ValueError passes guarded unchanged.
  if (expires <= 0) throw host::ValueError("Expiration time must be positive");
  return guarded(
      [&] {
        // Called directly rather than through loops_->run. The default of 24 hours becomes 86400
        // seconds in the URL.
        return client_->presigned_get_object(bucket_, object_key, std::chrono::hours(expires),
                                             response_headers.value_or(std::map<std::string, std::string>{}));
      },
      "Failed to generate presigned URL for '" + object_key + "': ",
      "A network error occurred while generating presigned URL: ");
}

}  // namespace tavren_agents::storage::clients
