/*
 * Draws white text centred on a plain coloured image and answers with it as a PNG artifact. The
 * tool layer enters at _run, which unpacks the arguments for generate; that draws, encodes and
 * wraps the bytes with a result sentence and a description. Without the imaging facility it
 * returns an error response instead of throwing.
 */
#include "examples/tools/image_artifact_tool.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "examples/tools/input_schema.hpp"
#include "host/unicode.hpp"
#include "platform/imaging/image.hpp"
#include "tavren_agents/a2a/types.hpp"
#include "tavren_agents/utils/artifact_helpers.hpp"

namespace tavren_agents::examples::tools {

// The bounds of 100 to 1000 pixels are enforced here and not in generate, so direct callers must
// keep to them.
host::JsonObject image_artifact_input_schema() {
  return record_schema("ImageArtifactInput", "Input schema for image artifact tool.",
                       {{"width", integer_type(100, 1000), "Width of the image in pixels", host::Json(400)},
                        {"height", integer_type(100, 1000), "Height of the image in pixels", host::Json(300)},
                        {"color", string_type(), "Primary color for the image", host::Json("blue")},
                        {"text", string_type(), "Text to display on the image", host::Json("Sample Image")},
                        {"image_name", string_type(), "Name for the generated image", host::Json("generated_image")}});
}

ImageArtifactTool::ImageArtifactTool()
    : BaseTool("image_generator", "Generate simple images with text and colors", image_artifact_input_schema()) {}

host::Json ImageArtifactTool::generate(std::int64_t width, std::int64_t height, const std::string& color,
                                       const std::string& text, const std::string& image_name) const {
  if (!imaging::available())
    return host::Json(utils::create_error_response("PIL (Pillow) library is not installed. Cannot generate image"));
  // Sizes within the schema's bounds fit an int, so the casts lose nothing.
  imaging::Image image("RGB", static_cast<int>(width), static_cast<int>(height), color);
  imaging::Draw draw(image);
  std::optional<imaging::Font> font;
  try {
    font = imaging::load_default_font();
  } catch (const std::exception&) {
    // Without the font the text is placed by an estimate and drawn in the facility's own font.
  }
  // The estimate takes 6 pixels a character: "Sample Image" has 12, so 72 wide, and starts at (400
  // - 72) / 2 = 164 on the default width.
  double text_width = 6.0 * static_cast<double>(host::utf8_length(text));
  double text_height = 11.0;
  if (font) {
    // The measured box replaces both estimates once the font has loaded.
    const imaging::BoundingBox box = draw.textbbox({0, 0}, text, &*font);
    text_width = box.right - box.left;
    text_height = box.bottom - box.top;
  }
  // Rounding down gives whole pixels. Text wider than the image gets a negative start and runs
  // over both edges about equally.
  const imaging::Point at{std::floor((static_cast<double>(width) - text_width) / 2),
                          std::floor((static_cast<double>(height) - text_height) / 2)};
  draw.text(at, text, "white", font ? &*font : nullptr);
  const std::string png = image.encode_png();

  const std::string result =
      fmt::format("I have generated a {}x{} {} image with the text '{}'.", width, height, color, text);
  const std::string description = fmt::format("Generated {}x{} {} image with text: {}", width, height, color, text);
  return host::Json(utils::create_artifact_response(result, tavren_core::Bytes{png}, image_name + ".png", description,
                                                    a2a::MimeType::IMAGE_PNG));
}

langchain_core::ToolOutput ImageArtifactTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  // at() requires all five arguments to be present; the schema declares a default for each.
  return generate(args.at("width").to_number<std::int64_t>(), args.at("height").to_number<std::int64_t>(),
                  std::string(args.at("color").as_string()), std::string(args.at("text").as_string()),
                  std::string(args.at("image_name").as_string()));
}

}  // namespace tavren_agents::examples::tools
