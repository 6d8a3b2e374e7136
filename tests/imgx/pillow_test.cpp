// Files written by our encoders must open in an independent decoder: Pillow,
// run as a child process. Pillow is a test requirement (python3-pil); when no
// Python with Pillow is found the test fails and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "imgx/imgx.h"
#include "imgx_fixtures.h"
#include "support/temp_dir.h"

namespace gw::imgx {
namespace {

using testing::PixelAt;
using testing::Rgba;

// Prints, per file: format, mode, width, height, then R G B A of each
// requested pixel (after conversion to RGBA).
constexpr const char* kScript = R"(
import sys
from PIL import Image
pts = [tuple(map(int, p.split(','))) for p in sys.argv[1].split(';')]
for path in sys.argv[2:]:
    im = Image.open(path)
    im.load()
    fmt, mode = im.format, im.mode
    rgba = im.convert('RGBA')
    vals = [v for p in pts for v in rgba.getpixel(p)]
    print(fmt, mode, im.size[0], im.size[1], *vals)
)";

struct Run {
  int status = -1;
  std::string out;
};

Run runCommand(const std::string& cmd) {
  Run run;
  FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.out.append(buf.data(), n);
  run.status = ::pclose(pipe);
  return run;
}

// The first Python that can import Pillow: $GW_PYTHON, then python3 on the
// PATH, then the system's own (a PATH python3 may be a separate install
// without the distribution's packages).
std::string findPillowPython() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("GW_PYTHON")) candidates.emplace_back(env);
  candidates.emplace_back("python3");
  candidates.emplace_back("/usr/bin/python3");
  for (const auto& py : candidates) {
    if (runCommand(py + " -c 'import PIL.Image'").status == 0) return py;
  }
  return {};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Seen {
  std::string format, mode;
  int width = 0, height = 0;
  std::vector<Rgba> pixels;
};

std::vector<Seen> openWithPillow(const std::vector<std::string>& paths, const std::vector<std::pair<int, int>>& pts) {
  const std::string py = findPillowPython();
  if (py.empty()) {
    ADD_FAILURE() << "python3 with Pillow is required for this test (Debian package python3-pil); "
                     "none of $GW_PYTHON, python3, /usr/bin/python3 can import PIL";
    return {};
  }
  std::string points;
  for (const auto& [x, y] : pts) {
    if (!points.empty()) points += ';';
    points += std::to_string(x);
    points += ',';
    points += std::to_string(y);
  }
  std::string cmd = py + " -c \"$GW_PIL_SCRIPT\" '" + points + "'";
  for (const auto& p : paths) cmd += " '" + p + "'";
  ::setenv("GW_PIL_SCRIPT", kScript, 1);
  const Run run = runCommand(cmd);
  if (run.status != 0) {
    ADD_FAILURE() << "Pillow could not open the files:\n" << run.out;
    return {};
  }
  std::vector<Seen> seen;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Seen s;
    fields >> s.format >> s.mode >> s.width >> s.height;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      int r, g, b, a;
      fields >> r >> g >> b >> a;
      s.pixels.push_back({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b),
                          static_cast<std::uint8_t>(a)});
    }
    if (!fields) {
      ADD_FAILURE() << "unexpected Pillow output: " << line;
      return {};
    }
    seen.push_back(s);
  }
  return seen;
}

TEST(Pillow, OpensOurPngAndJpegFiles) {
  // Flat 16 × 16 blocks so JPEG keeps the sampled colours closely; the last
  // block row is fully transparent to check the white background.
  const int w = 96, h = 64;
  Image img = Image::New(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int b = x / 16 + (y / 16) * 6;
      const std::uint8_t alpha = y >= 48 ? 0 : (x >= 80 ? 100 : 255);
      testing::SetPixel(img, x, y, {static_cast<std::uint8_t>(b * 40 % 256), static_cast<std::uint8_t>(b * 97 % 256),
                                    static_cast<std::uint8_t>(250 - b * 9), alpha});
    }
  const std::vector<std::pair<int, int>> pts = {{8, 8}, {40, 24}, {88, 8}, {24, 40}, {8, 56}, {72, 56}};

  gw::testing::TempDir dir;
  const std::vector<std::string> paths = {dir.File("fast.png"), dir.File("best.png"), dir.File("q90.jpg"),
                                          dir.File("thumb.png"), dir.File("thumb.jpg")};
  writeFile(paths[0], EncodePNG(img));
  writeFile(paths[1], EncodePNGBest(img));
  writeFile(paths[2], EncodeJPEG(img, 90));
  writeFile(paths[3], ThumbPNG(img));
  writeFile(paths[4], ThumbJPEG(img));
  const std::vector<Seen> seen = openWithPillow(paths, pts);
  ASSERT_EQ(seen.size(), paths.size());

  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(seen[i].format, "PNG");
    EXPECT_EQ(seen[i].mode, "RGBA");
    EXPECT_EQ(seen[i].width, w);
    EXPECT_EQ(seen[i].height, h);
    for (std::size_t k = 0; k < pts.size(); ++k) EXPECT_EQ(seen[i].pixels[k], PixelAt(img, pts[k].first, pts[k].second));
  }
  for (int i : {2, 4}) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(seen[i].format, "JPEG");
    EXPECT_EQ(seen[i].mode, "RGB");
    EXPECT_EQ(seen[i].width, w);
    EXPECT_EQ(seen[i].height, h);
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const Rgba src = PixelAt(img, pts[k].first, pts[k].second);
      // Over white, in whole numbers.
      auto over = [&](std::uint8_t c) { return (c * src.a + 255 * (255 - src.a) + 127) / 255; };
      const Rgba got = seen[i].pixels[k];
      EXPECT_NEAR(got.r, over(src.r), 8) << "pixel " << k;
      EXPECT_NEAR(got.g, over(src.g), 8) << "pixel " << k;
      EXPECT_NEAR(got.b, over(src.b), 8) << "pixel " << k;
      EXPECT_EQ(got.a, 255);
    }
  }
}

TEST(Pillow, OpensALargeThumbnailSource) {
  // A thumbnail of a big picture: Pillow must see the fitted size.
  const Image img = testing::NoiseImage(1024, 512, 3, {255});
  gw::testing::TempDir dir;
  writeFile(dir.File("t.jpg"), ThumbJPEG(img));
  writeFile(dir.File("t.png"), ThumbPNG(img));
  const std::vector<Seen> seen = openWithPillow({dir.File("t.jpg"), dir.File("t.png")}, {{0, 0}});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.width, 256);
    EXPECT_EQ(s.height, 128);
  }
  const Image small = Resize(img, 256, 128);
  EXPECT_EQ(seen[1].pixels[0], PixelAt(small, 0, 0));
}

}  // namespace
}  // namespace gw::imgx
