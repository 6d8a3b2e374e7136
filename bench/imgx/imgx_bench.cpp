// Image utility kernels on photo-sized inputs: box resampling of a 4096²
// picture, the three encoders on a 2048² picture, and decoding a PNG of about
// 16 MiB. The inputs are smooth gradients with per-pixel noise, so that PNG
// compresses them about as badly as a photograph.
//
// With GW_BENCH_IMGX_INPUTS=<folder> the program also writes its inputs there
// (resize.png, encode.png, decode.png, decode_chunked.png) so that other
// tools can be timed on the very same pictures (scripts/bench-imgx-compare).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imgx/imgx.h"

namespace {

using gw::imgx::Image;

// Gradient plus noise, opaque: a stand-in for a photograph.
Image photoLike(int w, int h, std::uint32_t seed, int noise) {
  Image img = Image::New(w, h);
  std::uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.Row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const int base[3] = {x * 200 / w + 20, y * 200 / h + 20, (x + y) * 100 / (w + h) + 60};
      for (int c = 0; c < 3; ++c) {
        const int n = static_cast<int>((s >> (c * 8)) & 0xFF) * noise / 255 - noise / 2;
        const int v = base[c] + n;
        p[c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
      p[3] = 255;
    }
  }
  return img;
}

const Image& resizeSource() {
  static const Image img = photoLike(4096, 4096, 1, 60);
  return img;
}

const Image& encodeSource() {
  static const Image img = photoLike(2048, 2048, 2, 60);
  return img;
}

// About 16 MiB once encoded: noise over the full byte range in RGBA barely
// compresses.
const std::string& decodeSource() {
  static const std::string png = [] {
    Image img = photoLike(2048, 2048, 3, 255);
    std::uint32_t s = 7;
    for (int y = 0; y < img.height; ++y) {
      std::uint8_t* p = img.Row(y);
      for (int x = 0; x < img.width; ++x, p += 4) {
        s = s * 1664525u + 1013904223u;
        p[3] = static_cast<std::uint8_t>(128 + (s >> 25));
      }
    }
    return gw::imgx::EncodePNG(img);
  }();
  return png;
}

// The same file with its image data cut into 64 KiB IDAT chunks, as most
// writers (Pillow, libpng, libspng) store it, where our own writer makes one.
const std::string& decodeChunkedSource() {
  static const std::string png = [] {
    const std::string& one = decodeSource();
    auto be32 = [](const std::string& s, std::size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
      return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    };
    auto put32 = [](std::string& out, std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    auto chunk = [&](std::string& out, const char* type, std::string_view data) {
      const std::string body = std::string(type, 4) + std::string(data);
      put32(out, static_cast<std::uint32_t>(data.size()));
      out += body;
      put32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    std::string out = one.substr(0, 8 + 25), stream;
    for (std::size_t pos = 8; pos + 12 <= one.size();) {
      const std::uint32_t length = be32(one, pos);
      if (one.compare(pos + 4, 4, "IDAT") == 0) stream += one.substr(pos + 8, length);
      pos += 12 + length;
    }
    for (std::size_t at = 0; at < stream.size(); at += 65536)
      chunk(out, "IDAT", std::string_view(stream).substr(at, 65536));
    chunk(out, "IEND", "");
    return out;
  }();
  return png;
}

void BM_Resize(benchmark::State& state) {
  const Image& src = resizeSource();
  const int side = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Image out = gw::imgx::Resize(src, side, side);
    benchmark::DoNotOptimize(out.pix.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * src.pix.size());
}
BENCHMARK(BM_Resize)->Arg(1024)->Arg(1536)->Unit(benchmark::kMillisecond);

void BM_EncodePNG(benchmark::State& state) {
  const Image& src = encodeSource();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = gw::imgx::EncodePNG(src);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_EncodePNG)->Unit(benchmark::kMillisecond);

void BM_EncodePNGBest(benchmark::State& state) {
  const Image& src = encodeSource();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = gw::imgx::EncodePNGBest(src);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_EncodePNGBest)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG(benchmark::State& state) {
  const Image& src = encodeSource();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = gw::imgx::EncodeJPEG(src, 90);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond);

// One decode benchmark per way the same picture is laid out in its file.
void decodeBench(benchmark::State& state, const std::string& png) {
  for (auto _ : state) {
    auto img = gw::imgx::Decode(png);
    if (!img.has_value()) {
      state.SkipWithError(img.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(img->pix.data());
  }
  state.counters["in_MiB"] = static_cast<double>(png.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * png.size());
}

void BM_DecodePNG(benchmark::State& state) { decodeBench(state, decodeSource()); }
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);

void BM_DecodePNGChunked(benchmark::State& state) { decodeBench(state, decodeChunkedSource()); }
BENCHMARK(BM_DecodePNGChunked)->Unit(benchmark::kMillisecond);

bool writeInputs(const std::string& dir) {
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"resize.png", gw::imgx::EncodePNG(resizeSource())},
      {"encode.png", gw::imgx::EncodePNG(encodeSource())},
      {"decode.png", decodeSource()},
      {"decode_chunked.png", decodeChunkedSource()},
  };
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
    if (std::fclose(out) != 0 || !ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("GW_BENCH_IMGX_INPUTS")) {
    if (!writeInputs(dir)) {
      std::fprintf(stderr, "cannot write the inputs to %s\n", dir);
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
