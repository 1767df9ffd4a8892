// PNG encoding of 8-bit RGB pixels (colour type 2, no interlace), compressed with zlib. Each row
// is stored unfiltered at the default level; `optimize` compresses at the highest level and also
// tries per-row adaptive filtering, keeping whichever stream is smaller.
#pragma once

#include <string>
#include <string_view>

namespace imaging {

// `rgb` holds width * height * 3 bytes, row by row; host::ValueError otherwise.
std::string encode_rgb_png(std::string_view rgb, int width, int height, bool optimize);

}  // namespace imaging
