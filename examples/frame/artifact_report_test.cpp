#include "examples/frame/artifact_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/codec.hpp"
#include "host/json.hpp"

namespace {

using tavren_agents::examples::frame::artifact_info_lines;
using tavren_agents::examples::frame::artifact_preview_lines;
using Lines = std::vector<std::string>;

host::JsonObject artifact(host::Json mime_type, host::Json file_data) {
  return {{"name", "file"}, {"mime_type", std::move(mime_type)}, {"file_data", std::move(file_data)}};
}

host::Json b64(std::string_view bytes) { return host::Json(host::base64_encode(bytes)); }

TEST(ArtifactPreviewTest, PreviewsByMimeType) {
  const std::string long_csv = std::string(199, 'a') + "é" + "tail";
  struct Case {
    const char* what;
    host::JsonObject artifact;
    std::string preview;  // empty: no preview line
  };
  const std::vector<Case> cases = {
      {"short csv, whole text then dots", artifact("text/csv", b64("a,b\n1,2\n")), "CSV Preview (first 200 chars): a,b\n1,2\n..."},
      {"long csv cut at 200 characters, not bytes", artifact("text/csv", b64(long_csv)),
       "CSV Preview (first 200 chars): " + std::string(199, 'a') + "é..."},
      {"csv with parameters is no csv", artifact("text/csv; charset=utf-8", b64("x")), "File data available (base64 encoded)"},
      {"capitals are no csv", artifact("TEXT/CSV", b64("x")), "File data available (base64 encoded)"},
      {"image size in decoded bytes", artifact("image/png", b64("abc")), "Image size: 3 bytes"},
      {"other types are not decoded", artifact("application/pdf", "%%%not base64"), "File data available (base64 encoded)"},
      {"bad base64", artifact("text/csv", "abcde"), "Could not decode file data: "},
      {"not utf-8", artifact("text/csv", b64("\xff\xfe")), "Could not decode file data: "},
      {"mime type that is no text", artifact(nullptr, b64("x")), "Could not decode file data: "},
      {"no file data", artifact("text/csv", ""), ""},
  };
  for (const auto& c : cases) {
    const Lines lines = artifact_preview_lines(c.artifact);
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[0], "Name: file") << c.what;
    if (c.preview.empty()) {
      EXPECT_EQ(lines.size(), 2u) << c.what;
    } else {
      ASSERT_EQ(lines.size(), 3u) << c.what;
      EXPECT_EQ(lines[2].substr(0, c.preview.size()), c.preview) << c.what;
    }
  }
  EXPECT_EQ(artifact_preview_lines({}), (Lines{"Name: unknown", "Type: unknown"}));
}

TEST(ArtifactInfoTest, DescribesEachKindOfFile) {
  struct Case {
    const char* what;
    host::JsonObject artifact;
    Lines content;  // the lines after name, type and description, before the closing empty line
  };
  const std::vector<Case> cases = {
      {"two lines ended by a line feed count three", artifact("text/csv", b64("a,b\n1,2\n")),
       {"  CSV Content (3 lines):", "    a,b", "    1,2"}},
      {"five lines: three shown, two more", artifact("text/csv", b64("h\n1\n2\n3\n4")),
       {"  CSV Content (5 lines):", "    h", "    1", "    2", "    ... and 2 more lines"}},
      {"exactly three lines", artifact("text/csv", b64("h\n1\n2")), {"  CSV Content (3 lines):", "    h", "    1", "    2"}},
      {"a blank line among the first three is skipped", artifact("text/csv", b64("h\n  \n2\n3")),
       {"  CSV Content (4 lines):", "    h", "    2", "    ... and 1 more lines"}},
      {"image", artifact("image/png", b64(std::string(500, 'x'))), {"  Image size: 500 bytes", "  Image format: image/png"}},
      {"other file: base64 length", artifact("application/pdf", "not base64!"),
       {"  File data size: 11 characters (base64 encoded)"}},
      {"empty data", artifact("text/csv", ""), {"  No file data available"}},
      {"null data", artifact("text/csv", nullptr), {"  No file data available"}},
  };
  for (const auto& c : cases) {
    Lines expected = {"  Name: file", "  Type: " + std::string(c.artifact.at("mime_type").as_string()),
                      "  Description: No description"};
    expected.insert(expected.end(), c.content.begin(), c.content.end());
    expected.emplace_back();
    EXPECT_EQ(artifact_info_lines(c.artifact), expected) << c.what;
  }
}

TEST(ArtifactInfoTest, ReportsDecodingFailuresAndNullEntries) {
  host::JsonObject bad = artifact("text/csv", "abcde");
  bad["description"] = nullptr;
  const Lines lines = artifact_info_lines(bad);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "  Description: None");
  EXPECT_EQ(lines[3].rfind("  Could not decode file data: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(artifact_info_lines(artifact("text/csv", b64("\xff")))[3].rfind("  Could not decode file data: ", 0), 0u);
}

}  // namespace
