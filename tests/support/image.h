// Screenshots as tests read them, from grim on Wayland or from an X server's
// root window, and the copies kept for a person to look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::testing {

// A screenshot, 8-bit RGB, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;

  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t At(int x, int y) const;
  // The share of the pixels in the rectangle that are `colour`, from 0 to 1.
  double Share(int x, int y, int w, int h, uint32_t colour) const;
};

// The binary PPM (P6, 8 bits) at `path`; nothing when it is not one.
std::optional<Image> ReadPpm(const std::string &path);

// With QD_SCREENSHOT_DIR set, keeps the PPM at `ppm` there as `name`.png.
void KeepScreenshot(const std::string &ppm, const std::string &name);

}  // namespace qd::testing
