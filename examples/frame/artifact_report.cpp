#include "examples/frame/artifact_report.hpp"

#include <cstddef>
#include <string_view>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"

namespace tavren_agents::examples::frame {

namespace {

constexpr std::size_t CSV_PREVIEW_CHARS = 200;
constexpr std::size_t MAX_PREVIEW_LINES = 3;

std::string entry_or(const host::JsonObject& record, std::string_view key, std::string_view fallback) {
  const host::Json* value = record.if_contains(key);
  return value ? host::py_str(*value) : std::string(fallback);
}

bool has_file_data(const host::JsonObject& artifact) {
  const host::Json* data = artifact.if_contains("file_data");
  return data != nullptr && host::truthy(*data);
}

// The MIME type, which must be a text once there is data to classify.
std::string_view mime_type_text(const host::JsonObject& artifact) {
  const host::Json* mime = artifact.if_contains("mime_type");
  if (mime == nullptr) return "unknown";
  if (!mime->is_string()) throw host::TypeError("MIME type is not a text: " + host::py_repr(*mime));
  return mime->as_string();
}

std::string_view file_data_text(const host::JsonObject& artifact) {
  const host::Json& data = artifact.at("file_data");
  if (!data.is_string()) throw host::TypeError("file data is not a text: " + host::py_repr(data));
  return data.as_string();
}

std::string decode_utf8_text(std::string_view base64) {
  std::string bytes = host::base64_decode(base64);
  if (!host::is_valid_utf8(bytes)) throw host::ValueError("the data is not valid UTF-8 text");
  return bytes;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string preview_line(const host::JsonObject& artifact) {
  const std::string_view mime = mime_type_text(artifact);
  if (mime == "text/csv") {
    const std::string text = decode_utf8_text(file_data_text(artifact));
    return "CSV Preview (first 200 chars): " + std::string(host::utf8_prefix(text, CSV_PREVIEW_CHARS)) + "...";
  }
  if (starts_with(mime, "image/"))
    return "Image size: " + std::to_string(host::base64_decode(file_data_text(artifact)).size()) + " bytes";
  return "File data available (base64 encoded)";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

void append_content_lines(const host::JsonObject& artifact, std::vector<std::string>& out) {
  const std::string_view mime = mime_type_text(artifact);
  if (mime == "text/csv") {
    const std::vector<std::string> lines = split_lines(decode_utf8_text(file_data_text(artifact)));
    out.push_back("  CSV Content (" + std::to_string(lines.size()) + " lines):");
    for (std::size_t i = 0; i < lines.size() && i < MAX_PREVIEW_LINES; ++i)
      if (!host::strip(lines[i]).empty()) out.push_back("    " + lines[i]);
    if (lines.size() > MAX_PREVIEW_LINES)
      out.push_back("    ... and " + std::to_string(lines.size() - MAX_PREVIEW_LINES) + " more lines");
  } else if (starts_with(mime, "image/")) {
    out.push_back("  Image size: " + std::to_string(host::base64_decode(file_data_text(artifact)).size()) + " bytes");
    out.push_back("  Image format: " + std::string(mime));
  } else {
    out.push_back("  File data size: " + std::to_string(host::utf8_length(file_data_text(artifact))) +
                  " characters (base64 encoded)");
  }
}

}  // namespace

std::vector<std::string> artifact_preview_lines(const host::JsonObject& artifact) {
  std::vector<std::string> out;
  out.push_back("Name: " + entry_or(artifact, "name", "unknown"));
  out.push_back("Type: " + entry_or(artifact, "mime_type", "unknown"));
  if (!has_file_data(artifact)) return out;
  try {
    out.push_back(preview_line(artifact));
  } catch (const std::exception& e) {
    out.push_back(std::string("Could not decode file data: ") + e.what());
  }
  return out;
}

std::vector<std::string> artifact_info_lines(const host::JsonObject& artifact) {
  std::vector<std::string> out;
  out.push_back("  Name: " + entry_or(artifact, "name", "unknown"));
  out.push_back("  Type: " + entry_or(artifact, "mime_type", "unknown"));
  out.push_back("  Description: " + entry_or(artifact, "description", "No description"));
  if (!has_file_data(artifact)) {
    out.push_back("  No file data available");
  } else {
    try {
      append_content_lines(artifact, out);
    } catch (const std::exception& e) {
      out.push_back(std::string("  Could not decode file data: ") + e.what());
    }
  }
  out.emplace_back();
  return out;
}

}  // namespace tavren_agents::examples::frame
