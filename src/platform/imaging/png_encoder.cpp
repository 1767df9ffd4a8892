#include "platform/imaging/png_encoder.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <zlib.h>

#include "host/errors.hpp"

namespace imaging {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

unsigned char paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// Row `row` filtered with `filter` (0 none, 1 sub, 2 up, 3 average, 4 Paeth), filter byte first.
std::string filtered_row(const unsigned char* row, const unsigned char* previous, std::size_t length, int filter) {
  std::string out(length + 1, '\0');
  out[0] = static_cast<char>(filter);
  constexpr std::size_t bpp = 3;
  for (std::size_t i = 0; i < length; ++i) {
    const int left = i >= bpp ? row[i - bpp] : 0;
    const int up = previous ? previous[i] : 0;
    const int up_left = previous && i >= bpp ? previous[i - bpp] : 0;
    int predicted = 0;
    switch (filter) {
      case 1: predicted = left; break;
      case 2: predicted = up; break;
      case 3: predicted = (left + up) / 2; break;
      case 4: predicted = paeth(left, up, up_left); break;
      default: break;
    }
    out[i + 1] = static_cast<char>(static_cast<unsigned char>(row[i] - predicted));
  }
  return out;
}

// The usual heuristic: the filter whose bytes, read as signed, sum to the least magnitude.
std::string best_filtered_row(const unsigned char* row, const unsigned char* previous, std::size_t length) {
  std::string best;
  long best_score = -1;
  for (int filter = 0; filter <= 4; ++filter) {
    std::string candidate = filtered_row(row, previous, length, filter);
    long score = 0;
    for (std::size_t i = 1; i < candidate.size(); ++i) score += std::abs(static_cast<signed char>(candidate[i]));
    if (best_score < 0 || score < best_score) {
      best_score = score;
      best = std::move(candidate);
    }
  }
  return best;
}

std::string deflate_all(const std::string& raw, int level) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                               static_cast<uLong>(raw.size()), level);
  if (status != Z_OK) throw host::RuntimeError("PNG compression failed (zlib status " + std::to_string(status) + ")");
  out.resize(size);
  return out;
}

}  // namespace

std::string encode_rgb_png(std::string_view rgb, int width, int height, bool optimize) {
  if (width < 1 || height < 1 || rgb.size() != static_cast<std::size_t>(width) * height * 3)
    throw host::ValueError("pixel data does not match a " + std::to_string(width) + "x" + std::to_string(height) +
                           " RGB image");
  const std::size_t row_length = static_cast<std::size_t>(width) * 3;
  const auto* pixels = reinterpret_cast<const unsigned char*>(rgb.data());
  auto filtered = [&](bool adaptive) {
    std::string raw;
    raw.reserve((row_length + 1) * height);
    for (int y = 0; y < height; ++y) {
      const unsigned char* row = pixels + y * row_length;
      const unsigned char* previous = y > 0 ? row - row_length : nullptr;
      raw += adaptive ? best_filtered_row(row, previous, row_length) : filtered_row(row, previous, row_length, 0);
    }
    return raw;
  };
  std::string compressed;
  if (optimize) {
    // Flat areas (most charts) pack best unfiltered, gradients with filters: keep the smaller.
    compressed = deflate_all(filtered(false), Z_BEST_COMPRESSION);
    std::string adaptive = deflate_all(filtered(true), Z_BEST_COMPRESSION);
    if (adaptive.size() < compressed.size()) compressed = std::move(adaptive);
  } else {
    compressed = deflate_all(filtered(false), Z_DEFAULT_COMPRESSION);
  }

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", compressed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace imaging
