#include "platform/langchain_core/blob.hpp"

namespace langchain_core {


Blob Blob::from_data(std::string text, BlobOptions options) {
  Blob b;
  b.data_ = std::move(text);
  b.mimetype_ = std::move(options.mime_type);
  b.path_ = std::move(options.path);
  b.metadata_ = std::move(options.metadata);
  b.encoding_ = std::move(options.encoding);
  return b;
}

Blob Blob::from_data(Bytes bytes, BlobOptions options) {
  Blob b = from_data(std::string(), std::move(options));
  b.data_ = std::move(bytes);
  return b;
}

std::string Blob::as_string() const {
  if (const auto* text = std::get_if<std::string>(&data_)) return *text;
  const Bytes& bytes = std::get<Bytes>(data_);
  return std::string(bytes.begin(), bytes.end());
}

Bytes Blob::as_bytes() const {
  if (const auto* bytes = std::get_if<Bytes>(&data_)) return *bytes;
  const std::string& text = std::get<std::string>(data_);
  return Bytes(text.begin(), text.end());
}

}  // namespace langchain_core
