// Colours, pixel conventions of the shapes, text measurement and the PNG round trip.
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/imaging/image.hpp"
#include "platform/imaging/png_encoder.hpp"

namespace imaging {
namespace {

TEST(Color, NamesAndHexadecimalForms) {
  struct Case {
    std::string text;
    Rgb rgb;
  };
  const std::vector<Case> cases = {{"white", {255, 255, 255}},   {"Blue", {0, 0, 255}},
                                   {"#4C78A8", {76, 120, 168}},  {"#f58518", {245, 133, 24}},
                                   {"#fff", {255, 255, 255}},     {"steelblue", {70, 130, 180}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_color(c.text), c.rgb);
  }
  for (const char* bad : {"blu", "#12", "#12345g", ""}) EXPECT_THROW(parse_color(bad), host::ValueError) << bad;
  EXPECT_THROW(Image("RGB", 10, 10, "nocolour"), host::ValueError);
  EXPECT_THROW(Image("RGBA", 10, 10, "white"), host::ValueError);
}

TEST(Draw, BoxesAndLinesIncludeBothEnds) {
  Image image("RGB", 20, 20, "white");
  Draw draw(image);
  draw.rectangle({2, 2}, {4, 5}, "red", "black");
  EXPECT_EQ(image.pixel(2, 2), (Rgb{0, 0, 0}));
  EXPECT_EQ(image.pixel(4, 5), (Rgb{0, 0, 0}));
  EXPECT_EQ(image.pixel(3, 3), (Rgb{255, 0, 0}));
  EXPECT_EQ(image.pixel(5, 5), (Rgb{255, 255, 255}));
  // Corners in the wrong order still give the box.
  draw.rectangle({12, 12}, {10, 10}, "#00ff00");
  EXPECT_EQ(image.pixel(10, 10), (Rgb{0, 255, 0}));
  EXPECT_EQ(image.pixel(12, 12), (Rgb{0, 255, 0}));
  draw.line({{0, 18}, {19, 18}}, "blue");
  EXPECT_EQ(image.pixel(0, 18), (Rgb{0, 0, 255}));
  EXPECT_EQ(image.pixel(19, 18), (Rgb{0, 0, 255}));
  EXPECT_EQ(image.pixel(10, 17), (Rgb{255, 255, 255}));
  draw.ellipse({14, 0}, {16, 2}, "#F58518");
  EXPECT_EQ(image.pixel(15, 1), (Rgb{245, 133, 24}));
}

TEST(Draw, TextLiesInsideItsMeasuredBox) {
  Image image("RGB", 200, 40, "blue");
  Draw draw(image);
  const Font font = load_default_font();
  const BoundingBox box = draw.textbbox({0, 0}, "Sample Image", &font);
  EXPECT_GT(box.right - box.left, 30);
  EXPECT_GT(box.bottom - box.top, 5);
  EXPECT_LT(box.bottom - box.top, 20);
  draw.text({10, 10}, "Sample Image", "white", &font);
  int lit = 0, outside = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) {
      if (image.pixel(x, y) == Rgb{0, 0, 255}) continue;
      ++lit;
      if (x < 10 + box.left - 1 || x > 10 + box.right + 1 || y < 10 + box.top - 1 || y > 10 + box.bottom + 1) ++outside;
    }
  EXPECT_GT(lit, 20);
  EXPECT_EQ(outside, 0);
}

TEST(Png, EncodesWhatReadsBack) {
  Image image("RGB", 64, 48, "white");
  Draw draw(image);
  draw.rectangle({5, 5}, {30, 40}, "#4C78A8");
  for (bool optimize : {false, true}) {
    const std::string png = image.encode_png(optimize);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png[25], '\x02');  // colour type: RGB, no alpha
    const Image back = read_png(png);
    EXPECT_EQ(back.width(), 64);
    EXPECT_EQ(back.height(), 48);
    EXPECT_EQ(back.pixel(10, 10), (Rgb{76, 120, 168}));
    EXPECT_EQ(back.pixel(40, 10), (Rgb{255, 255, 255}));
  }
  EXPECT_LE(image.encode_png(true).size(), image.encode_png(false).size());
  EXPECT_THROW(read_png("not a png"), host::ValueError);
  EXPECT_THROW(encode_rgb_png("abc", 2, 2, false), host::ValueError);
}

}  // namespace
}  // namespace imaging
