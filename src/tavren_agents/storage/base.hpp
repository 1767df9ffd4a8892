// The interface to an object store: a flat store of binary objects under text keys, each with a
// content type and text metadata, that can hand out time-limited direct-access URLs.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tavren_agents::storage {

// Data for an upload: bytes, or a readable binary stream that can tell and change its position.
using FileStream = std::variant<std::string, std::reference_wrapper<std::istream>>;
using ObjectMetadata = std::map<std::string, std::string>;

// Abstract base class for object storage clients.
// The base versions raise host::NotImplementedError with an empty message.
class BaseObjectStorageClient {
 public:
  virtual ~BaseObjectStorageClient() = default;

  // False when no object is stored under the key.
  virtual bool object_exists(const std::string& object_key) = 0;
  // Stores the data as the object; returns its key.
  virtual std::string upload(const std::string& object_key, FileStream file_stream,
                             std::optional<std::string> filename = std::nullopt,
                             std::optional<std::string> content_type = std::nullopt,
                             std::optional<ObjectMetadata> metadata = std::nullopt) = 0;
  // The object's bytes; host::KeyError when no object is stored under the key.
  virtual std::string get(const std::string& object_key) = 0;
  // Deletes the object. ("delete" is a C++ keyword.)
  virtual void delete_(const std::string& object_key) = 0;
  // A URL valid for `expires` hours.
  virtual std::string generate_presigned_url(
      const std::string& object_key, int expires = 24,
      std::optional<std::map<std::string, std::string>> response_headers = std::nullopt) = 0;
};

}  // namespace tavren_agents::storage
