// Raw data held in memory (text or bytes) with its MIME type, source path and metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/json.hpp"

namespace langchain_core {

using Bytes = std::vector<std::uint8_t>;

struct BlobOptions {
  std::optional<std::string> mime_type;
  std::optional<std::string> path;
  host::JsonObject metadata;
  std::string encoding = "utf-8";
};

class Blob {
 public:
  static Blob from_data(std::string text, BlobOptions options = {});
  static Blob from_data(Bytes bytes, BlobOptions options = {});

  bool is_text() const noexcept { return data_.index() == 0; }
  const std::variant<std::string, Bytes>& data() const noexcept { return data_; }
  // The data as text (bytes taken as they are) / as bytes (text in its UTF-8 form).
  std::string as_string() const;
  Bytes as_bytes() const;

  const std::optional<std::string>& mimetype() const noexcept { return mimetype_; }
  const std::optional<std::string>& path() const noexcept { return path_; }
  // The path, as where the data came from.
  const std::optional<std::string>& source() const noexcept { return path_; }
  const host::JsonObject& metadata() const noexcept { return metadata_; }
  const std::string& encoding() const noexcept { return encoding_; }

 private:
  std::variant<std::string, Bytes> data_;
  std::optional<std::string> mimetype_;
  std::optional<std::string> path_;
  host::JsonObject metadata_;
  std::string encoding_ = "utf-8";
};

}  // namespace langchain_core
