// Artifacts (files that tools produce) and the MIME vocabulary with the extension tables.
#pragma once

#include "host/json.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavren_agents::a2a {

struct ArtifactType {
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view TEXT = "text";
};

struct MimeType {
  static constexpr std::string_view TEXT_PLAIN = "text/plain";
  static constexpr std::string_view TEXT_HTML = "text/html";
  static constexpr std::string_view TEXT_CSS = "text/css";
  static constexpr std::string_view TEXT_JAVASCRIPT = "text/javascript";
  static constexpr std::string_view TEXT_CSV = "text/csv";
  static constexpr std::string_view TEXT_XML = "text/xml";
  static constexpr std::string_view TEXT_MARKDOWN = "text/markdown";
  static constexpr std::string_view APPLICATION_JSON = "application/json";
  static constexpr std::string_view APPLICATION_XML = "application/xml";
  static constexpr std::string_view APPLICATION_PDF = "application/pdf";
  static constexpr std::string_view APPLICATION_ZIP = "application/zip";
  static constexpr std::string_view APPLICATION_GZIP = "application/gzip";
  static constexpr std::string_view APPLICATION_TAR = "application/x-tar";
  static constexpr std::string_view APPLICATION_OCTET_STREAM = "application/octet-stream";
  static constexpr std::string_view APPLICATION_MSWORD = "application/msword";
  static constexpr std::string_view APPLICATION_EXCEL = "application/vnd.ms-excel";
  static constexpr std::string_view APPLICATION_POWERPOINT = "application/vnd.ms-powerpoint";
  static constexpr std::string_view APPLICATION_DOCX =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  static constexpr std::string_view APPLICATION_XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  static constexpr std::string_view APPLICATION_PPTX =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  static constexpr std::string_view IMAGE_JPEG = "image/jpeg";
  static constexpr std::string_view IMAGE_PNG = "image/png";
  static constexpr std::string_view IMAGE_GIF = "image/gif";
  static constexpr std::string_view IMAGE_WEBP = "image/webp";
  static constexpr std::string_view IMAGE_SVG = "image/svg+xml";
  static constexpr std::string_view IMAGE_BMP = "image/bmp";
  static constexpr std::string_view IMAGE_TIFF = "image/tiff";
  static constexpr std::string_view IMAGE_ICO = "image/x-icon";
  static constexpr std::string_view AUDIO_MP3 = "audio/mpeg";
  static constexpr std::string_view AUDIO_WAV = "audio/wav";
  static constexpr std::string_view AUDIO_OGG = "audio/ogg";
  static constexpr std::string_view AUDIO_AAC = "audio/aac";
  static constexpr std::string_view AUDIO_FLAC = "audio/flac";
  static constexpr std::string_view VIDEO_MP4 = "video/mp4";
  static constexpr std::string_view VIDEO_AVI = "video/x-msvideo";
  static constexpr std::string_view VIDEO_MOV = "video/quicktime";
  static constexpr std::string_view VIDEO_WMV = "video/x-ms-wmv";
  static constexpr std::string_view VIDEO_WEBM = "video/webm";
  static constexpr std::string_view VIDEO_MKV = "video/x-matroska";
  static constexpr std::string_view FONT_TTF = "font/ttf";
  static constexpr std::string_view FONT_OTF = "font/otf";
  static constexpr std::string_view FONT_WOFF = "font/woff";
  static constexpr std::string_view FONT_WOFF2 = "font/woff2";
};

using ExtensionEntry = std::pair<std::string_view, std::string_view>;

// Lower-case extension with its dot -> MIME type, in table order.
inline constexpr std::array<ExtensionEntry, 45> EXTENSION_TO_MIME_TYPE{{
    {".txt", MimeType::TEXT_PLAIN},        {".html", MimeType::TEXT_HTML},          {".htm", MimeType::TEXT_HTML},
    {".css", MimeType::TEXT_CSS},          {".js", MimeType::TEXT_JAVASCRIPT},      {".csv", MimeType::TEXT_CSV},
    {".xml", MimeType::TEXT_XML},          {".md", MimeType::TEXT_MARKDOWN},        {".markdown", MimeType::TEXT_MARKDOWN},
    {".json", MimeType::APPLICATION_JSON}, {".pdf", MimeType::APPLICATION_PDF},     {".zip", MimeType::APPLICATION_ZIP},
    {".gz", MimeType::APPLICATION_GZIP},   {".tar", MimeType::APPLICATION_TAR},     {".doc", MimeType::APPLICATION_MSWORD},
    {".xls", MimeType::APPLICATION_EXCEL}, {".ppt", MimeType::APPLICATION_POWERPOINT},
    {".docx", MimeType::APPLICATION_DOCX}, {".xlsx", MimeType::APPLICATION_XLSX},   {".pptx", MimeType::APPLICATION_PPTX},
    {".jpg", MimeType::IMAGE_JPEG},        {".jpeg", MimeType::IMAGE_JPEG},         {".png", MimeType::IMAGE_PNG},
    {".gif", MimeType::IMAGE_GIF},         {".webp", MimeType::IMAGE_WEBP},         {".svg", MimeType::IMAGE_SVG},
    {".bmp", MimeType::IMAGE_BMP},         {".tiff", MimeType::IMAGE_TIFF},         {".tif", MimeType::IMAGE_TIFF},
    {".ico", MimeType::IMAGE_ICO},         {".mp3", MimeType::AUDIO_MP3},           {".wav", MimeType::AUDIO_WAV},
    {".ogg", MimeType::AUDIO_OGG},         {".aac", MimeType::AUDIO_AAC},           {".flac", MimeType::AUDIO_FLAC},
    {".mp4", MimeType::VIDEO_MP4},         {".avi", MimeType::VIDEO_AVI},           {".mov", MimeType::VIDEO_MOV},
    {".wmv", MimeType::VIDEO_WMV},         {".webm", MimeType::VIDEO_WEBM},         {".mkv", MimeType::VIDEO_MKV},
    {".ttf", MimeType::FONT_TTF},          {".otf", MimeType::FONT_OTF},            {".woff", MimeType::FONT_WOFF},
    {".woff2", MimeType::FONT_WOFF2},
}};

namespace detail {
constexpr std::size_t distinct_mime_types() {
  std::size_t count = 0;
  for (std::size_t i = 0; i < EXTENSION_TO_MIME_TYPE.size(); ++i) {
    bool first = true;
    for (std::size_t j = 0; j < i; ++j) first = first && EXTENSION_TO_MIME_TYPE[j].second != EXTENSION_TO_MIME_TYPE[i].second;
    count += first ? 1 : 0;
  }
  return count;
}
// Reverse of the table: each MIME type in the order of its first extension, with its last one.
constexpr auto reverse_extension_table() {
  std::array<ExtensionEntry, distinct_mime_types()> reverse{};
  std::size_t size = 0;
  for (const auto& [extension, mime] : EXTENSION_TO_MIME_TYPE) {
    std::size_t at = 0;
    while (at < size && reverse[at].first != mime) ++at;
    if (at == size) ++size;
    reverse[at] = {mime, extension};
  }
  return reverse;
}
}  // namespace detail

// MIME type -> extension (41 entries).
inline constexpr auto MIME_TYPE_TO_EXTENSION = detail::reverse_extension_table();

// The MIME type of the name's last extension (lower-cased); "application/octet-stream" when the
// name has no "." or the extension is not in the table.
std::string_view get_mime_type_from_filename(std::string_view filename);
// The extension of a MIME type, compared exactly; nothing when it has none.
std::optional<std::string_view> get_extension_from_mime_type(std::string_view mime_type);

// One tool-produced file, its content in base64. As a C++ aggregate it can be filled field by
// field without any check; validated() is the construction from fields that checks them, and
// from_json() the one from a record.
struct Artifact {
  std::string artifact_type = std::string(ArtifactType::FILE);
  std::string data;  // strict standard base64 (RFC 4648 section 4); "" allowed
  std::string name;
  std::string description;
  std::string mime_type;  // any text
  std::optional<host::JsonObject> metadata;

  // The fields checked: the artifact type is one of the three values and the data is strict
  // base64 ("Artifact.data must be a valid base64-encoded string", with the decoding error as
  // cause). Every failure is reported at once as host::ValidationError.
  static Artifact validated(Artifact fields);
  // "data", "name" and "mime_type" required, the others defaulted, every value of its field's
  // type; other keys are dropped.
  static Artifact from_json(const host::Json& json);
  // The artifact payload: the six keys in field order, "metadata" null when unset.
  host::JsonObject to_json() const;

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

inline constexpr std::string_view INVALID_BASE64_MESSAGE = "Artifact.data must be a valid base64-encoded string";

}  // namespace tavren_agents::a2a
