// The image tool: the picture, its artifact and texts, the bounds, and the missing facility.
#include <gtest/gtest.h>

#include "examples/tools/artifact_test_support.hpp"
#include "examples/tools/image_artifact_tool.hpp"
#include "host/errors.hpp"
#include "host/warnings.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::JsonObject;
using imaging::Rgb;

TEST(ImageArtifactTool, DefaultsPaintBlueWithWhiteTextInTheMiddle) {
  ImageArtifactTool tool;
  host::WarningCapture warnings;
  const JsonObject response = tool.invoke(JsonObject{}).value().as_object();
  EXPECT_EQ(response.at("result"), "I have generated a 400x300 blue image with the text 'Sample Image'.");
  const JsonObject& artifact = testing::only_artifact(response);
  EXPECT_EQ(artifact.at("name"), "generated_image.png");
  EXPECT_EQ(artifact.at("description"), "Generated 400x300 blue image with text: Sample Image");
  const imaging::Image image = testing::artifact_image(artifact);
  EXPECT_EQ(image.width(), 400);
  EXPECT_EQ(image.height(), 300);
  EXPECT_EQ(image.pixel(0, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(image.pixel(399, 299), (Rgb{0, 0, 255}));
  int lit = 0;
  for (int y = 130; y < 170; ++y)
    for (int x = 150; x < 250; ++x)
      if (image.pixel(x, y).r > 128) ++lit;
  EXPECT_GT(lit, 20);
  EXPECT_EQ(host::run_blocking(tool.ainvoke(JsonObject{})).value().at("result"), response.at("result"));
}

TEST(ImageArtifactTool, EdgeArgumentsAndFailures) {
  ImageArtifactTool tool;
  host::WarningCapture warnings;
  for (int side : {100, 1000}) EXPECT_NO_THROW(tool.invoke(JsonObject{{"width", side}, {"height", side}}));
  for (int side : {99, 1001}) {
    EXPECT_THROW(tool.invoke(JsonObject{{"width", side}}), host::ValidationError);
    EXPECT_THROW(tool.invoke(JsonObject{{"height", side}}), host::ValidationError);
  }
  const host::Json empty = tool.generate(100, 100, "#ff0000", "", "chart.png");
  EXPECT_EQ(empty.at("result"), "I have generated a 100x100 #ff0000 image with the text ''.");
  EXPECT_EQ(testing::only_artifact(empty.as_object()).at("name"), "chart.png.png");
  EXPECT_EQ(testing::only_artifact(empty.as_object()).at("description"), "Generated 100x100 #ff0000 image with text: ");
  EXPECT_NO_THROW(tool.generate(100, 100, "green", std::string(200, 'W')));
  EXPECT_THROW(tool.generate(100, 100, "not-a-colour"), host::ValueError);

  testing::WithoutDrawing without;
  EXPECT_EQ(tool.generate(), host::Json("Error: PIL (Pillow) library is not installed. Cannot generate image"));
}

}  // namespace
}  // namespace tavren_agents::examples::tools
