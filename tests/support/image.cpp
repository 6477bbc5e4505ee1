#include "tests/support/image.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/process.h"

namespace qd::testing {

using namespace std::chrono_literals;

uint32_t Image::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

double Image::Share(int x, int y, int w, int h, uint32_t colour) const {
  long same = 0;
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) same += At(column, row) == colour ? 1 : 0;
  }
  return w * h > 0 ? static_cast<double>(same) / (w * h) : 0;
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
