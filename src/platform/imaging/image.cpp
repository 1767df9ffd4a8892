#include "platform/imaging/image.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "host/errors.hpp"
#include "platform/imaging/png_encoder.hpp"

namespace imaging {

namespace {

std::atomic<bool> g_disabled{false};

constexpr double kDefaultFontSize = 11.0;

void set_source(cairo_t* cr, Rgb color) { cairo_set_source_rgb(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0); }

// The whole pixels a box covers, corners included, in order.
struct PixelBox {
  double x0, y0, x1, y1;  // x1/y1 exclusive
};
PixelBox pixel_box(Point a, Point b) {
  const double left = std::floor(std::min(a.x, b.x)), right = std::floor(std::max(a.x, b.x));
  const double top = std::floor(std::min(a.y, b.y)), bottom = std::floor(std::max(a.y, b.y));
  return {left, top, right + 1, bottom + 1};
}

}  // namespace

struct Font::Face {
  cairo_font_face_t* face = nullptr;
  ~Face() {
    if (face) cairo_font_face_destroy(face);
  }
};

struct Image::Surface {
  cairo_surface_t* surface = nullptr;
  std::string mode;
  ~Surface() {
    if (surface) cairo_surface_destroy(surface);
  }
};

namespace {

// A drawing context on the image with the default font selected, destroyed at scope end.
struct Context {
  cairo_t* cr;
  explicit Context(Image& image) : cr(cairo_create(image.surface().surface)) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  }
  ~Context() { cairo_destroy(cr); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// The font library keeps caches for the life of the process; they are released at exit, once a
// font was used, so that leak checkers see only what the program itself leaves behind.
void release_font_caches_at_exit() {
  static const bool registered = [] {
    std::atexit([] {
      cairo_debug_reset_static_data();
      FcFini();
    });
    return true;
  }();
  (void)registered;
}

void select_font(cairo_t* cr, const Font* font) {
  release_font_caches_at_exit();
  if (font && font->face() && font->face()->face)
    cairo_set_font_face(cr, font->face()->face);
  else
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kDefaultFontSize);
}

void fill_pixels(cairo_t* cr, double x0, double y0, double x1, double y1) {
  if (x1 <= x0 || y1 <= y0) return;
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_fill(cr);
}

// The outline drawn inside the box, `width` pixels thick.
void outline_box(cairo_t* cr, const PixelBox& box, int width) {
  const double w = std::max(1, width);
  fill_pixels(cr, box.x0, box.y0, box.x1, std::min(box.y1, box.y0 + w));
  fill_pixels(cr, box.x0, std::max(box.y0, box.y1 - w), box.x1, box.y1);
  fill_pixels(cr, box.x0, box.y0, std::min(box.x1, box.x0 + w), box.y1);
  fill_pixels(cr, std::max(box.x0, box.x1 - w), box.y0, box.x1, box.y1);
}

void ellipse_path(cairo_t* cr, const PixelBox& box, double inset) {
  const double rx = (box.x1 - box.x0) / 2 - inset, ry = (box.y1 - box.y0) / 2 - inset;
  if (rx <= 0 || ry <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2);
  cairo_scale(cr, rx, ry);
  cairo_new_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

}  // namespace

bool available() { return !g_disabled.load(); }
void set_disabled(bool disabled) { g_disabled.store(disabled); }

Font load_default_font() {
  release_font_caches_at_exit();
  auto face = std::make_shared<Font::Face>();
  face->face = cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  if (cairo_font_face_status(face->face) != CAIRO_STATUS_SUCCESS)
    throw host::OSError(std::string("cannot load the default font: ") +
                        cairo_status_to_string(cairo_font_face_status(face->face)));
  return Font(std::move(face));
}

Image::Image(std::string_view mode, int width, int height, std::string_view color) {
  if (mode != "RGB") throw host::ValueError("unsupported image mode: '" + std::string(mode) + "'");
  if (width < 1 || height < 1)
    throw host::ValueError("image size must be positive, got " + std::to_string(width) + "x" + std::to_string(height));
  const Rgb fill = parse_color(color);
  surface_ = std::make_unique<Surface>();
  surface_->mode = std::string(mode);
  surface_->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface_->surface) != CAIRO_STATUS_SUCCESS)
    throw host::RuntimeError(std::string("cannot create an image: ") +
                             cairo_status_to_string(cairo_surface_status(surface_->surface)));
  Context context(*this);
  set_source(context.cr, fill);
  cairo_paint(context.cr);
}

Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;

int Image::width() const noexcept { return cairo_image_surface_get_width(surface_->surface); }
int Image::height() const noexcept { return cairo_image_surface_get_height(surface_->surface); }
const std::string& Image::mode() const noexcept { return surface_->mode; }

Rgb Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width() || y >= height())
    throw host::IndexError("image index out of range: (" + std::to_string(x) + ", " + std::to_string(y) + ")");
  cairo_surface_flush(surface_->surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface_->surface) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_->surface);
  std::uint32_t packed = 0;
  std::memcpy(&packed, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
  return {static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 8),
          static_cast<std::uint8_t>(packed)};
}

std::string Image::encode_png(bool optimize) const {
  cairo_surface_flush(surface_->surface);
  const int w = width(), h = height();
  const int stride = cairo_image_surface_get_stride(surface_->surface);
  const unsigned char* data = cairo_image_surface_get_data(surface_->surface);
  std::string rgb;
  rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      std::uint32_t packed = 0;
      std::memcpy(&packed, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      rgb += static_cast<char>(packed >> 16);
      rgb += static_cast<char>(packed >> 8);
      rgb += static_cast<char>(packed);
    }
  }
  return encode_rgb_png(rgb, w, h, optimize);
}

namespace {

struct PngReadState {
  std::string_view bytes;
  std::size_t offset = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
  auto* state = static_cast<PngReadState*>(closure);
  if (state->bytes.size() - state->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, state->bytes.data() + state->offset, length);
  state->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Image read_png(std::string_view bytes) {
  PngReadState state{bytes};
  cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(read_bytes, &state);
  if (cairo_surface_status(decoded) != CAIRO_STATUS_SUCCESS) {
    const std::string why = cairo_status_to_string(cairo_surface_status(decoded));
    cairo_surface_destroy(decoded);
    throw host::ValueError("not a PNG image: " + why);
  }
  Image image("RGB", cairo_image_surface_get_width(decoded), cairo_image_surface_get_height(decoded), "black");
  {
    Context context(image);
    cairo_set_source_surface(context.cr, decoded, 0, 0);
    cairo_paint(context.cr);
  }
  cairo_surface_destroy(decoded);
  return image;
}

void Draw::line(const std::vector<Point>& points, std::string_view fill, int width) {
  const Rgb color = parse_color(fill);
  if (points.empty()) return;
  Context context(image_);
  set_source(context.cr, color);
  cairo_set_line_width(context.cr, std::max(1, width));
  // Square caps and pixel centres: a line covers both of its end pixels.
  cairo_set_line_cap(context.cr, CAIRO_LINE_CAP_SQUARE);
  cairo_set_line_join(context.cr, CAIRO_LINE_JOIN_MITER);
  const double offset = width % 2 == 1 ? 0.5 : 0.0;
  cairo_move_to(context.cr, points[0].x + offset, points[0].y + offset);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(context.cr, points[i].x + offset, points[i].y + offset);
  if (points.size() == 1) cairo_line_to(context.cr, points[0].x + offset, points[0].y + offset);
  cairo_stroke(context.cr);
}

void Draw::rectangle(Point corner, Point opposite, std::optional<std::string_view> fill,
                     std::optional<std::string_view> outline, int width) {
  const std::optional<Rgb> fill_color = fill ? std::optional(parse_color(*fill)) : std::nullopt;
  const std::optional<Rgb> outline_color = outline ? std::optional(parse_color(*outline)) : std::nullopt;
  const PixelBox box = pixel_box(corner, opposite);
  Context context(image_);
  if (fill_color) {
    set_source(context.cr, *fill_color);
    fill_pixels(context.cr, box.x0, box.y0, box.x1, box.y1);
  }
  if (outline_color) {
    set_source(context.cr, *outline_color);
    outline_box(context.cr, box, width);
  }
}

void Draw::ellipse(Point corner, Point opposite, std::optional<std::string_view> fill,
                   std::optional<std::string_view> outline, int width) {
  const std::optional<Rgb> fill_color = fill ? std::optional(parse_color(*fill)) : std::nullopt;
  const std::optional<Rgb> outline_color = outline ? std::optional(parse_color(*outline)) : std::nullopt;
  const PixelBox box = pixel_box(corner, opposite);
  Context context(image_);
  if (fill_color) {
    set_source(context.cr, *fill_color);
    ellipse_path(context.cr, box, 0);
    cairo_fill(context.cr);
  }
  if (outline_color) {
    set_source(context.cr, *outline_color);
    const double w = std::max(1, width);
    ellipse_path(context.cr, box, w / 2);
    cairo_set_line_width(context.cr, w);
    cairo_stroke(context.cr);
  }
}

void Draw::text(Point at, std::string_view text, std::string_view fill, const Font* font) {
  const Rgb color = parse_color(fill);
  if (text.empty()) return;
  Context context(image_);
  cairo_set_antialias(context.cr, CAIRO_ANTIALIAS_GRAY);
  select_font(context.cr, font);
  cairo_font_extents_t extents;
  cairo_font_extents(context.cr, &extents);
  set_source(context.cr, color);
  const std::string owned(text);
  cairo_move_to(context.cr, at.x, at.y + extents.ascent);
  cairo_show_text(context.cr, owned.c_str());
}

BoundingBox Draw::textbbox(Point at, std::string_view text, const Font* font) const {
  Context context(image_);
  select_font(context.cr, font);
  cairo_font_extents_t font_extents;
  cairo_font_extents(context.cr, &font_extents);
  const std::string owned(text);
  cairo_text_extents_t extents;
  cairo_text_extents(context.cr, owned.c_str(), &extents);
  if (text.empty()) return {at.x, at.y, at.x, at.y};
  const double top = at.y + font_extents.ascent + extents.y_bearing;
  return {at.x + extents.x_bearing, top, at.x + extents.x_bearing + extents.width, top + extents.height};
}

}  // namespace imaging
