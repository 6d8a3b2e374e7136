// Small pictures and hand-built files for the image utility tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imgx/imgx.h"

namespace gw::imgx::testing {

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline Rgba PixelAt(const Image& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline void SetPixel(Image& img, int x, int y, Rgba c) {
  std::uint8_t* p = img.Row(y) + static_cast<std::size_t>(x) * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

//! Random bytes in every channel; alpha from `alphas` when given, so tests
//! can mix fully transparent, partial and opaque pixels.
inline Image NoiseImage(int w, int h, std::uint32_t seed, std::vector<std::uint8_t> alphas = {}) {
  Image img = Image::New(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgba c{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
             static_cast<std::uint8_t>(rng())};
      if (!alphas.empty()) c.a = alphas[rng() % alphas.size()];
      SetPixel(img, x, y, c);
    }
  return img;
}

inline void PutBE32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PutBE32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

//! The PNG signature and an IHDR chunk, nothing more.
inline std::string PngHeader(std::uint32_t w, std::uint32_t h, int bit_depth = 8, int color_type = 6) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE32(ihdr, w);
  PutBE32(ihdr, h);
  ihdr.push_back(static_cast<char>(bit_depth));
  ihdr.push_back(static_cast<char>(color_type));
  ihdr.append(3, '\0');  // deflate, adaptive filtering, no interlace
  PngChunk(out, "IHDR", ihdr);
  return out;
}

//! A whole PNG from raw rows (each already led by its filter byte).
inline std::string PngFile(std::uint32_t w, std::uint32_t h, int bit_depth, int color_type, const std::string& rows) {
  std::string out = PngHeader(w, h, bit_depth, color_type);
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  z.resize(size);
  PngChunk(out, "IDAT", z);
  PngChunk(out, "IEND", "");
  return out;
}

}  // namespace gw::imgx::testing
