#include "tavren_agents/a2a/types.hpp"

#include "host/errors.hpp"

#include <gtest/gtest.h>

namespace tavren_agents::a2a {
namespace {

TEST(MimeTables, FileNamesToMimeTypes) {
  struct Case {
    const char* filename;
    std::string_view expected;
  };
  const Case cases[] = {
      {"report.csv", "text/csv"},       {"chart.png", "image/png"},   {"REPORT.CSV", "text/csv"},
      {"archive.tar.gz", "application/gzip"}, {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},  {".png", "image/png"},
      {"photo.png.bak", "application/octet-stream"}, {"docs.old/readme", "application/octet-stream"},
      {"data.xml", "text/xml"},         {"x.unknown", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_mime_type_from_filename(c.filename), c.expected) << c.filename;
}

TEST(MimeTables, MimeTypesToExtensions) {
  struct Case {
    const char* mime;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"text/csv", ".csv"},       {"text/html", ".htm"},   {"image/jpeg", ".jpeg"}, {"image/tiff", ".tif"},
      {"text/markdown", ".markdown"}, {"font/woff2", ".woff2"},
      {"application/xml", std::nullopt}, {"application/octet-stream", std::nullopt},
      {"TEXT/CSV", std::nullopt}, {"text/csv; charset=utf-8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_extension_from_mime_type(c.mime), c.expected) << c.mime;
  EXPECT_EQ(EXTENSION_TO_MIME_TYPE.size(), 45u);
  EXPECT_EQ(MIME_TYPE_TO_EXTENSION.size(), 41u);
  EXPECT_EQ(MIME_TYPE_TO_EXTENSION.front(), (ExtensionEntry{"text/plain", ".txt"}));
  EXPECT_EQ(MIME_TYPE_TO_EXTENSION[1], (ExtensionEntry{"text/html", ".htm"}));
  EXPECT_EQ(MIME_TYPE_TO_EXTENSION.back(), (ExtensionEntry{"font/woff2", ".woff2"}));
}

TEST(Artifact, ValidRecordWritesSixKeysInOrder) {
  const auto artifact = Artifact::from_json(
      host::parse_json(R"({"data":"aGVsbG8=","name":"hello.txt","mime_type":"text/plain","extra":1})"));
  EXPECT_EQ(host::to_json_text(artifact.to_json()),
            R"({"artifact_type":"file","data":"aGVsbG8=","name":"hello.txt","description":"","mime_type":"text/plain","metadata":null})");
  EXPECT_EQ(Artifact::from_json(host::parse_json(R"({"artifact_type":"data","data":"","name":"n","mime_type":"x/y"})")).artifact_type,
            "data");
}

TEST(Artifact, StrictBase64AndFieldErrors) {
  for (const char* data : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "ab-_", "=aGVs", "aGVsbG8=aa"}) {
    try {
      Artifact::validated({.data = data, .name = "n", .mime_type = "text/plain"});
      ADD_FAILURE() << data;
    } catch (const host::ValidationError& e) {
      EXPECT_STREQ(e.what(), "Artifact.data must be a valid base64-encoded string") << data;
      EXPECT_TRUE(e.cause());
    }
  }
  try {
    Artifact::from_json(host::parse_json(R"({"artifact_type":"image","data":"@@","name":5,"metadata":[]})"));
    ADD_FAILURE();
  } catch (const host::ValidationError& e) {
    const std::string what = e.what();
    for (const char* part : {"Artifact.artifact_type", "Artifact.name: input should be a valid string",
                             "Artifact.mime_type: field required", "Artifact.metadata", "Artifact.data must be"})
      EXPECT_NE(what.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace tavren_agents::a2a
