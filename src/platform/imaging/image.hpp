// Drawing for the example tools: an RGB image filled with a colour, a drawing surface with lines,
// rectangles, ellipses and text in a default font, and PNG encoding into memory.
//
//   imaging::Image image("RGB", 400, 300, "white");
//   imaging::Draw draw(image);
//   draw.rectangle({42, 40}, {208, 260}, "#4C78A8", "black");
//   draw.text({10, 10}, "Title", "black");
//   std::string png = image.encode_png();
//
// Coordinates are pixels from the top-left corner, y growing downwards, and boxes include both
// corners (a box from (2, 2) to (4, 4) covers 3 by 3 pixels), as drawing libraries for charts
// usually count. Shapes are drawn without antialiasing, so a chart's edges are exact pixels; text
// is antialiased. A box whose corners come in the wrong order is drawn between them all the same.
// Colours are texts (see color.hpp). The default font is DejaVu Sans at 11 pixels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging/color.hpp"

namespace imaging {

struct Point {
  double x = 0, y = 0;
};

struct BoundingBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// Whether drawing is available in this process. A program (or a test) can switch it off to run
// as if no drawing facility were installed; callers then take their fallbacks.
bool available();
void set_disabled(bool disabled);

class Font {
 public:
  struct Face;
  explicit Font(std::shared_ptr<Face> face) : face_(std::move(face)) {}
  const std::shared_ptr<Face>& face() const noexcept { return face_; }

 private:
  std::shared_ptr<Face> face_;
};

// host::OSError when no font can be loaded.
Font load_default_font();

class Image {
 public:
  // Only mode "RGB" (host::ValueError otherwise); sides of at least 1 (host::ValueError); the
  // colour's host::ValueError passes through.
  Image(std::string_view mode, int width, int height, std::string_view color);
  ~Image();
  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;

  int width() const noexcept;
  int height() const noexcept;
  const std::string& mode() const noexcept;
  Rgb pixel(int x, int y) const;  // host::IndexError outside the image

  // PNG (8-bit RGB, no alpha). `optimize` compresses as hard as the encoder can.
  std::string encode_png(bool optimize = false) const;

  struct Surface;
  Surface& surface() const noexcept { return *surface_; }

 private:
  std::unique_ptr<Surface> surface_;
};

// The image a PNG holds, read back: host::ValueError for bytes that are not a PNG.
Image read_png(std::string_view bytes);

class Draw {
 public:
  explicit Draw(Image& image) : image_(image) {}

  // A line through the points in order, `width` pixels wide.
  void line(const std::vector<Point>& points, std::string_view fill, int width = 1);
  void rectangle(Point corner, Point opposite, std::optional<std::string_view> fill,
                 std::optional<std::string_view> outline = std::nullopt, int width = 1);
  // The ellipse inscribed in the box.
  void ellipse(Point corner, Point opposite, std::optional<std::string_view> fill,
               std::optional<std::string_view> outline = std::nullopt, int width = 1);
  // The text's top-left at `at`; without a font, the default font.
  void text(Point at, std::string_view text, std::string_view fill, const Font* font = nullptr);
  // The box the text would cover when drawn at `at`.
  BoundingBox textbbox(Point at, std::string_view text, const Font* font = nullptr) const;

 private:
  Image& image_;
};

}  // namespace imaging
