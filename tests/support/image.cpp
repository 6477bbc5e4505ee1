/*
 * Loads binary PPM screenshots and measures the colours in a rectangle of them. ReadPpm fills an
 * Image; Share and ShareWhere walk a rectangle through At, which packs a pixel into one integer,
 * and give it to Near or to a predicate such as IsMemtestBlue. FilledWithMemtest combines these
 * tests. KeepScreenshot works on the PPM file itself, not on an Image.
 */
#include "tests/support/image.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/process.h"

namespace qd::testing {

using namespace std::chrono_literals;

// The pixel must lie inside the image. With a width of 10, pixel (2, 1) starts at byte (1 * 10 +
// 2) * 3 = 36.
uint32_t Image::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

double Image::Share(int x, int y, int w, int h, uint32_t colour, int step) const {
  long same = 0;
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) same += Near(At(column, row), colour, step);
  }
  // An empty rectangle gives 0 instead of dividing by zero.
  return w * h > 0 ? static_cast<double>(same) / (static_cast<double>(w) * h) : 0;
}

double Image::ShareWhere(int x, int y, int w, int h, bool (*test)(uint32_t)) const {
  long count = 0;
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) count += test(At(column, row));
  }
  return w * h > 0 ? static_cast<double>(count) / (static_cast<double>(w) * h) : 0;
}

bool Near(uint32_t pixel, uint32_t colour, int step) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((pixel >> shift) & 0xff);
    const int b = static_cast<int>((colour >> shift) & 0xff);
    if (std::abs(a - b) > step) return false;
  }
  return true;
}

bool IsLight(uint32_t pixel) {
  return ((pixel >> 16) & 0xff) > 0xa0 && ((pixel >> 8) & 0xff) > 0xa0 && (pixel & 0xff) > 0xa0;
}

bool IsMemtestBlue(uint32_t pixel) {
  return (pixel & 0xff) > 0x80 && ((pixel >> 16) & 0xff) < 0x40 && ((pixel >> 8) & 0xff) < 0x40;
}

bool FilledWithMemtest(const Image &image, int x, int y, int w, int h) {
  // The size is tested first because the pixel reads below need the whole rectangle inside the
  // image. With y = 0 and h = 720, blue is counted in rows 240 to 479 and probed at both ends of
  // row 360.
  if (w <= 0 || h < 48 || image.width < x + w || image.height < y + h) return false;
  const int middle = y + h / 2;
  return image.ShareWhere(x, y + h / 3, w, h / 3, IsMemtestBlue) > 0.5 &&
         IsMemtestBlue(image.At(x, middle)) && IsMemtestBlue(image.At(x + w - 1, middle)) &&
         image.ShareWhere(x, y, w, 48, IsLight) < 0.8;
}

std::optional<Image> ReadPpm(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  if (!(in >> magic >> width >> height >> max) || magic != "P6" || max != 255) return std::nullopt;
  in.get();  // the one white-space character before the pixels
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<size_t>(width) * height * 3);
  // A file with fewer pixel bytes than its header announces fails here.
  if (!in.read(reinterpret_cast<char *>(image.rgb.data()),
               static_cast<std::streamsize>(image.rgb.size()))) {
    return std::nullopt;
  }
  return image;
}

void KeepScreenshot(const std::string &ppm, const std::string &name) {
  const char *dir = std::getenv("QD_SCREENSHOT_DIR");
  if (dir == nullptr || name.empty()) return;
  RunCommand({"convert", ppm, std::string(dir) + "/" + name + ".png"}, {}, 10s);
}

}  // namespace qd::testing
