// Colours given as text, as drawing calls take them: a CSS colour name ("white", "steelblue",
// case-insensitive) or hexadecimal "#rgb" / "#rrggbb".
#pragma once

#include <cstdint>
#include <string_view>

namespace imaging {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// host::ValueError "unknown color specifier: '<text>'" for anything else.
Rgb parse_color(std::string_view text);

}  // namespace imaging
