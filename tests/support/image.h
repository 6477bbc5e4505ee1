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
  // The share of the pixels in the rectangle that are `colour`, each channel
  // within `step` of it, from 0 to 1.
  double Share(int x, int y, int w, int h, uint32_t colour, int step = 0) const;
  // The share of the pixels in the rectangle for which `test` holds.
  double ShareWhere(int x, int y, int w, int h, bool (*test)(uint32_t)) const;
};

// Whether each channel of `pixel` is within `step` of `colour`'s: scaling may
// round a solid fill.
bool Near(uint32_t pixel, uint32_t colour, int step);
// A light theme's background, or a page of it.
bool IsLight(uint32_t pixel);
// The blue of memtest86+'s screen, the test machines' guest.
bool IsMemtestBlue(uint32_t pixel);
// Whether memtest86+'s screen fills the rectangle: its blue over most of the
// middle and at both ends of the middle row, and no header bar's light band
// across the top (memtest's own title bar covers a third of the width).
bool FilledWithMemtest(const Image &image, int x, int y, int w, int h);

// The binary PPM (P6, 8 bits) at `path`; nothing when it is not one.
std::optional<Image> ReadPpm(const std::string &path);

// With QD_SCREENSHOT_DIR set, keeps the PPM at `ppm` there as `name`.png.
void KeepScreenshot(const std::string &ppm, const std::string &name);

}  // namespace qd::testing
