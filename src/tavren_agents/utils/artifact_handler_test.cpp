/*
 * Checks the handler through its public calls: which MIME type is chosen and how the data is
 * encoded, when a repeated call is answered from the cache, and what the deprecated builders
 * report. The first test runs a table of inputs, each on its own handler. The second relies on the
 * order of its calls, because every cache size it expects follows from the calls before it.
 */
#include "tavren_agents/utils/artifact_handler.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/warnings.hpp"

#include <gtest/gtest.h>

namespace tavren_agents::utils {
namespace {

using tavren_core::Bytes;

TEST(ArtifactHandler, MimeTypeAndEncodingRules) {
  struct Case {
    const char* name;
    std::optional<std::string_view> mime;
    ArtifactData data;
    const char* expected_mime;
    std::string expected_data;  // empty: the validation error
  };
  // The hex escape ends before P, which is no hex digit, so this holds four bytes. Their base64 is
  // "iVBORw==", the text that a later row passes in already encoded.
  const std::string png = "\x89PNG";
  // The rows pair up around the rules. The same kind of text succeeds or fails depending on the
  // MIME type, bytes succeed even with an unknown type, and an empty override falls back to the
  // type taken from the name.
  const Case cases[] = {
      {"table.csv", std::nullopt, "a,b\n1,2", "text/csv", host::base64_encode("a,b\n1,2")},
      {"chart.png", std::nullopt, Bytes{png}, "image/png", host::base64_encode(png)},
      {"chart.png", std::nullopt, "iVBORw==", "image/png", "iVBORw=="},
      {"chart.png", std::nullopt, "not base64", "image/png", ""},
      {"notes.zzz", std::nullopt, "plain text", "application/octet-stream", ""},
      {"data.json", std::nullopt, "{\"a\":1}", "application/json", host::base64_encode("{\"a\":1}")},
      {"x", "application/json; charset=utf-8", "{}", "", ""},
      {"x", "text/plain; charset=utf-8", "hé", "text/plain; charset=utf-8", host::base64_encode("hé")},
      {"x", "TEXT/PLAIN", "aGk=", "TEXT/PLAIN", "aGk="},
      {"table.csv", "", "a", "text/csv", host::base64_encode("a")},
      {"table.csv", "image/png", "a,b", "image/png", ""},
      {"", std::nullopt, Bytes{"\x01"}, "application/octet-stream", host::base64_encode("\x01")},
  };
  for (const auto& c : cases) {
    // A new handler for each row keeps earlier rows from causing a cache hit and lets the failing
    // rows expect a size of exactly 0.
    ArtifactHandler handler;
    if (c.expected_data.empty()) {
      EXPECT_THROW(handler.create_artifact("r", c.data, c.name, "", c.mime), host::ValidationError) << c.name;
      EXPECT_EQ(handler.get_cache_size(), 0u);
      continue;
    }
    const auto response = handler.create_artifact("for the agent", c.data, c.name, "", c.mime);
    const auto& artifact = response.at("artifact").as_object();
    EXPECT_EQ(response.at("result"), "for the agent");
    EXPECT_EQ(artifact.at("mime_type"), c.expected_mime) << c.name;
    EXPECT_EQ(artifact.at("data"), host::Json(c.expected_data)) << c.name;
    EXPECT_EQ(artifact.at("artifact_type"), "file");
    EXPECT_EQ(artifact.at("description"), "");
    EXPECT_TRUE(artifact.at("metadata").is_null());
    // The count makes the test fail when the record gains a key that the checks above don't know.
    EXPECT_EQ(artifact.size(), 6u);
  }
  EXPECT_THROW(ArtifactData::from_json(42), host::TypeError);
  try {
    ArtifactData::from_json(host::JsonObject{});
  } catch (const host::TypeError& e) {
    EXPECT_STREQ(e.what(), "data must be bytes or str");
  }
}

TEST(ArtifactHandler, DeduplicatesByDigestOfDataNameAndMime) {
  ArtifactHandler handler;
  const auto first = handler.create_artifact("first", "a,b", "t.csv", "first description");
  // Data, name and MIME type match the first call, so the new description is ignored and the
  // stored one comes back.
  const auto second = handler.create_artifact("second", "a,b", "t.csv", "other description");
  EXPECT_EQ(second.at("result"), "Using cached artifact: t.csv");
  EXPECT_EQ(second.at("artifact"), first.at("artifact"));
  EXPECT_EQ(second.at("artifact").at("description"), "first description");
  EXPECT_EQ(handler.get_cache_size(), 1u);

  // The override replaces the inferred text/csv, which changes the digest and adds a second entry
  // for the same data and name.
  handler.create_artifact("r", "a,b", "t.csv", "", "text/plain");
  EXPECT_EQ(handler.get_cache_size(), 2u);
  // With de-duplication off, the call neither reads nor fills the cache, so the next call with the
  // same input still returns its own result text.
  handler.create_artifact("r", "new", "n.csv", "", std::nullopt, false);
  EXPECT_EQ(handler.create_artifact("on", "new", "n.csv").at("result"), "on");  // nothing was stored before
  handler.clear_cache();
  EXPECT_EQ(handler.get_cache_size(), 0u);
  const auto rebuilt = handler.create_artifact("again", "a,b", "t.csv", "fresh");
  EXPECT_EQ(rebuilt.at("result"), "again");
  EXPECT_EQ(rebuilt.at("artifact").at("description"), "fresh");

  const auto& payload = first.at("artifact").as_object();
  // The digest covers the base64 form found in the payload, not the original "a,b".
  EXPECT_EQ(ArtifactHandler::generate_artifact_hash(payload.at("data").as_string(), payload.at("name").as_string(),
                                                    payload.at("mime_type").as_string()),
            host::sha256_hex(std::string(payload.at("data").as_string()) + ":t.csv:text/csv"));
  EXPECT_EQ(ArtifactHandler::generate_artifact_hash("", "", ""), host::sha256_hex("::"));
  EXPECT_EQ(ArtifactHandler::create_error_response(""), "Error: ");
}

TEST(ArtifactHandler, DeprecatedBuildersWarnAndDelegate) {
  // The capture has to exist before the builders run, or their warnings would not be collected.
  host::WarningCapture capture;
  ArtifactHandler handler;
  // De-duplication is off because a hit in the second call would replace "r" with the
  // cached-artifact text and make the two responses differ.
  EXPECT_EQ(handler.create_file_artifact("r", "a", "x.csv", "", std::nullopt, false),
            handler.create_text_artifact("r", "a", "x.csv", "", std::nullopt, false));
  const auto warnings = capture.messages();
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.category, "DeprecationWarning");
    EXPECT_NE(warning.message.find("0.5.0"), std::string::npos);
    EXPECT_NE(warning.message.find("Use create_artifact(...) which handles text and binary."), std::string::npos);
    EXPECT_EQ(warning.filename, __FILE__);  // the caller, whose code has to change
  }
}

}  // namespace
}  // namespace tavren_agents::utils
