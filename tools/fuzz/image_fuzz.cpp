// libFuzzer target for picture decoding (PNG and JPEG).
//
// The input is a picture file as ComfyUI or the site sends it. Decode gives
// an error or a well-formed NRGBA picture within its size limits, which the
// resampling and encoding that follow in the jobs accept.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "imgx/imgx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw::imgx;
  auto image = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!image.has_value()) return 0;
  GW_FUZZ_CHECK(image->WellFormed());
  GW_FUZZ_CHECK(image->format == PixelFormat::NRGBA);
  GW_FUZZ_CHECK(image->width >= 1 && image->width <= kMaxSide && image->height >= 1 && image->height <= kMaxSide);
  GW_FUZZ_CHECK(static_cast<std::int64_t>(image->width) * image->height <= kMaxPixels);
  GW_FUZZ_CHECK(image->stride == 4 * image->width);
  GW_FUZZ_CHECK(image->pix.size() == static_cast<std::size_t>(image->stride) * image->height);
  // Small pictures go through what a job does next; large ones only cost time.
  if (static_cast<std::int64_t>(image->width) * image->height <= 256 * 256) {
    const Image small = Resize(*image, 16, 16);
    GW_FUZZ_CHECK(small.width == 16 && small.height == 16);
    auto png = Decode(EncodePNG(small));
    GW_FUZZ_CHECK(png.has_value());
  }
  return 0;
}
