// What the artifact tool tests share: the one artifact of a response or command update, and its
// body decoded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/codec.hpp"
#include "host/json.hpp"
#include "platform/imaging/image.hpp"

namespace tavren_agents::examples::tools::testing {

// The chart tools' first series colour and their background and ink.
inline constexpr imaging::Rgb kBlue{76, 120, 168}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

inline const host::JsonObject& only_artifact(const host::JsonObject& update) {
  const host::JsonArray& artifacts = update.at("artifacts").as_array();
  EXPECT_EQ(artifacts.size(), 1u);
  return artifacts.at(0).as_object();
}

inline std::string artifact_body(const host::JsonObject& artifact) {
  return host::base64_decode_strict(artifact.at("data").as_string());
}

inline imaging::Image artifact_image(const host::JsonObject& artifact) {
  EXPECT_EQ(artifact.at("mime_type"), "image/png");
  return imaging::read_png(artifact_body(artifact));
}

// Switches drawing off for the life of the object.
struct WithoutDrawing {
  WithoutDrawing() { imaging::set_disabled(true); }
  ~WithoutDrawing() { imaging::set_disabled(false); }
};

}  // namespace tavren_agents::examples::tools::testing
