// What the jobs hand to the site opens in an independent decoder: Pillow, run
// as a child process (python3-pil is a test requirement).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "jobs/comfy_jobs.h"
#include "mesh/paint.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::jobs {
namespace {

using testing::FakeComfy;
using testing::IsOk;
using namespace testing::comfyjobs;
using Pixel = std::array<std::uint8_t, 4>;

//! What an independent decoder (Pillow, run as a child process) sees in an
//! encoded picture: "<format> <mode> <width> <height> <R G B A of (x, y)>".
//! Empty when no Python with Pillow is found ($GW_PYTHON, python3,
//! /usr/bin/python3); Pillow is a test requirement (python3-pil).
std::string PillowSees(const std::string& bytes, int x, int y) {
  // Returns the status of `pclose`, which is 0 only when the command ended well, or -1 when no
  // pipe could be opened. Errors are merged into the output, so a Python traceback shows up in the
  // failed comparison.
  const auto run = [](const std::string& cmd, std::string* out) {
    FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    // Reads to the end even when nobody wants the output: closing the pipe early could break a
    // child that is still writing.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
      if (out != nullptr) out->append(buf, n);
    }
    return ::pclose(pipe);
  };
  // Found once: starting a Python is slow.
  static const std::string python = [&] {
    std::vector<std::string> pythons;
    if (const char* env = std::getenv("GW_PYTHON")) pythons.emplace_back(env);
    pythons.emplace_back("python3");
    pythons.emplace_back("/usr/bin/python3");
    for (const auto& py : pythons) {
      // Importing the module is the real test, since a Python without Pillow is of no use here; a
      // non-zero status moves on to the next candidate.
      if (run(py + " -c 'import PIL.Image'", nullptr) == 0) return py;
    }
    return std::string();
  }();
  if (python.empty()) return {};
  gw::testing::TempDir dir;
  const std::string path = dir.File("picture");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string out;
  // `Image.open` reads little more than the header; `load()` forces the pixels to be decoded, so
  // damaged data fails here. The mode is printed before the conversion to RGBA, which only serves
  // to give four values for every format.
  run(python + " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
               "print(im.format, im.mode, *im.size, *im.convert(\"RGBA\").getpixel((int(sys.argv[2]), int(sys.argv[3]))))' " +
          path + " " + std::to_string(x) + " " + std::to_string(y),
      &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}


TEST(Cutout, OpensInAnIndependentDecoder) {
  // The object is the square of 20 × 20 pixels at x 10 to 29 and y 20 to 39. The surroundings are
  // 3 rather than 0, so faint mask noise must not widen the crop.
  const imgx::Image mask = Picture(100, 50, [](int x, int y) {
    const std::uint8_t v = x >= 10 && x < 30 && y >= 20 && y < 40 ? 200 : 3;
    return Pixel{v, v, v, 255};
  });
  // Red and green hold the pixel's own x and y, so a colour read from the result tells where the
  // crop began.
  const imgx::Image source = Picture(100, 50, [](int x, int y) {
    return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 200, 255};
  });
  auto r = cutout(source, mask);
  ASSERT_THAT(r, IsOk());
  const std::string png = PillowSees(r->png, 5, 5);
  ASSERT_FALSE(png.empty()) << "python3 with Pillow (python3-pil) is required for this test";
  // The square plus 2 pixels on each side makes 24 × 24, starting at (8, 18). Pixel (5, 5) is
  // therefore (13, 23) of the source, and its alpha is the mask value 200.
  EXPECT_EQ(png, "PNG RGBA 24 24 13 23 200 200");
  // The corner lies in the margin and keeps the mask's 3 as alpha. The thumbnail is not enlarged:
  // it has the same 24 × 24 pixels.
  EXPECT_EQ(PillowSees(r->thumb, 0, 0), "PNG RGBA 24 24 8 18 200 3");
}

TEST(RunTexture, ImagesAndThumbnailsOpenInAnIndependentDecoder) {
  FakeComfy fake;
  fake.AddFile("tex.png", "gavrik", "output", imgx::EncodePNG(Picture(512, 512, [](int x, int y) {
    return Pixel{static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y / 2), 90, 255};
  })));
  for (int i = 0; i < 3; ++i) fake.PushOutcome(Produced("9", "tex.png"));
  auto p = ParseTexture(R"({"model":"sdxl_base.safetensors","prompt":"cobblestones","kind":"floor","size":512,)"
                        R"("count":1,"seamless":true,"seed":100})",
                        {"sdxl_base.safetensors"});
  ASSERT_THAT(p, IsOk());
  std::string jpeg, thumb;
  ASSERT_THAT(RunTexture(Context(), fake.Url(), nullptr,
                         [&](int, std::string j, std::string t, json::OrderedJson) -> Result<void> {
                           // The strings are moved out because they are decoded only after
                           // `RunTexture` has returned.
                           jpeg = std::move(j);
                           thumb = std::move(t);
                           return Ok();
                         },
                         *p),
              IsOk());
  // The colour is left out of the comparison because JPEG does not keep exact values. The space at
  // the end makes sure that the height is 512 and not merely begins with it.
  EXPECT_THAT(PillowSees(jpeg, 0, 0), ::testing::StartsWith("JPEG RGB 512 512 "));
  EXPECT_THAT(PillowSees(thumb, 0, 0), ::testing::StartsWith("JPEG RGB 256 256 "));
}

TEST(FrontThumb, OpensInAnIndependentDecoder) {
  // A cube's depth sheet, painted grey: the thumbnail is view 0's cell.
  const std::vector<mesh::Vec3> positions = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                             {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  // Two triangles for each side of the cube, with corners ordered counter-clockwise as seen from
  // outside; keep that order when editing, so that the normals point outwards.
  const std::vector<mesh::Face> faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                         {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}};
  const mesh::Sheet sheet = mesh::DepthSheet(positions, faces, 64);
  // With cells of 64 pixels, 192 × 128 is a sheet of 3 by 2 cells.
  const imgx::Image painted = Picture(192, 128, [](int, int) { return Pixel{120, 130, 140, 255}; });
  // Pixel (128, 128) exists only if the thumbnail is larger than one 64-pixel cell; in a smaller
  // picture Pillow would raise an error and the prefix would not match.
  EXPECT_THAT(PillowSees(mesh::FrontThumb(painted, sheet), 128, 128), ::testing::StartsWith("PNG RGBA 256 256 "));
}

}  // namespace
}  // namespace gw::jobs
