// The quick PNG reader and writer (see internal/png_fast.h for when each is
// used). Both lean on libdeflate for what dominates their time apart from
// deflating: inflating and the two checksums.
#include "imgx/internal/png_fast.h"

#include <libdeflate.h>
#include <spng.h>
// zlib reads its input through pointers to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imgx/internal/pixels.h"

namespace gw::imgx::internal {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
// Longest chunk the format allows.
constexpr std::uint32_t kMaxChunk = 0x7FFFFFFF;

std::uint32_t readBE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void putBE32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

bool isType(const unsigned char* chunk, const char* type) { return std::memcmp(chunk + 4, type, 4) == 0; }

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The header, when libspng reads it and every chunk up to the image data
// without complaint and the picture is one this path decodes.
std::optional<spng_ihdr> fastHeader(std::string_view bytes) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  spng_set_chunk_limits(ctx.get(), kPngChunkSizeLimit, kPngChunkCacheLimit);
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  // The size check comes before anything else is read, as on libspng's path.
  if (!SizeAccepted(ihdr.width, ihdr.height)) return std::nullopt;
  if (ihdr.bit_depth != 8 || (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR &&
                              ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) ||
      ihdr.interlace_method != SPNG_INTERLACE_NONE)
    return std::nullopt;
  // Reads the chunks before the first IDAT; a transparent colour, rare in
  // RGB files, is left to libspng.
  spng_trns trns{};
  if (spng_get_trns(ctx.get(), &trns) != SPNG_ECHUNKAVAIL) return std::nullopt;
  return ihdr;
}

// Where the image data is: the IDAT chunks, which must follow each other
// and be followed by IEND, each whole within the file.
struct IdatRun {
  std::size_t first = 0;  // offset of the first IDAT chunk
  std::size_t chunks = 0;
  std::size_t stream_size = 0;  // their data bytes together
};

std::optional<IdatRun> findIdat(const unsigned char* data, std::size_t size) {
  std::size_t pos = sizeof kSignature;
  IdatRun run;
  bool in_run = false;
  for (;;) {
    if (size - pos < 12) return std::nullopt;
    const std::uint32_t length = readBE32(data + pos);
    if (length > kMaxChunk || size - pos - 12 < length) return std::nullopt;
    if (isType(data + pos, "IDAT")) {
      if (!in_run) run.first = pos;
      in_run = true;
      ++run.chunks;
      run.stream_size += length;
    } else if (in_run) {
      // IEND with no data and its fixed checksum; anything else after the
      // image data (text, time) is left to libspng.
      if (std::memcmp(data + pos, kIend, sizeof kIend) != 0) return std::nullopt;
      return run;
    }
    pos += 12 + length;
  }
}

bool crcMatches(const unsigned char* chunk, std::uint32_t length) {
  return static_cast<std::uint32_t>(libdeflate_crc32(0, chunk + 4, length + 4)) == readBE32(chunk + 8 + length);
}

// Room to put the data of several IDAT chunks together, kept by each
// thread between pictures: fresh memory costs far more than copying into
// memory already mapped (on some machines more than the whole inflate), and
// PNG writers that cut the data into chunks (Pillow, which writes what the
// AI servers return, uses 64 KiB) make this the usual case. Room beyond
// kKeepJoined is given back after each picture.
constexpr std::size_t kKeepJoined = 64u << 20;
thread_local std::string joined_room;

// The rows of the stream, which must fill `out` exactly, no byte of the data
// left over; its checksum and every chunk's are checked. libdeflate takes a
// whole stream in one piece: a single chunk is inflated where it lies, the
// data of several are first put together, which costs far less than
// inflating them through a streaming inflater.
bool inflateRows(const unsigned char* data, const IdatRun& run, unsigned char* out, std::size_t out_size) {
  const unsigned char* stream = data + run.first + 8;
  std::string& joined = joined_room;
  struct GiveBack {
    std::string& room;
    ~GiveBack() {
      if (room.capacity() > kKeepJoined) std::string().swap(room);
    }
  } give_back{joined};
  if (run.chunks > 1) {
    joined.clear();
    GrowUncleared(joined, run.stream_size);
    auto* to = reinterpret_cast<unsigned char*>(joined.data());
    std::size_t pos = run.first;
    for (std::size_t i = 0; i < run.chunks; ++i) {
      const std::uint32_t length = readBE32(data + pos);
      if (!crcMatches(data + pos, length)) return false;
      std::memcpy(to, data + pos + 8, length);
      to += length;
      pos += 12 + length;
    }
    stream = reinterpret_cast<const unsigned char*>(joined.data());
  } else if (!crcMatches(data + run.first, static_cast<std::uint32_t>(run.stream_size))) {
    return false;
  }
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
  std::size_t used = 0;
  return inflater &&
         libdeflate_zlib_decompress_ex(inflater.get(), stream, run.stream_size, out, out_size, &used, nullptr) ==
             LIBDEFLATE_SUCCESS &&
         used == run.stream_size;
}

// Written as selections rather than branches: on noisy pictures the choice
// is a coin toss that a branch predictor keeps losing.
std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int b_or_c = pb <= pc ? b : c;
  return static_cast<std::uint8_t>(pa <= std::min(pb, pc) ? a : b_or_c);
}

// Sub, Avg and Paeth take each byte from the one a pixel to the left, just
// written: the pixel's bytes are carried in registers from one to the next
// instead of being stored and read back, which would put a store-to-load
// round trip on every step of the chain.
template <std::size_t Bpp, class Predict>
void unfilterLeft(std::uint8_t* row, const std::uint8_t* prev, std::size_t n, Predict predict) {
  int left[Bpp] = {}, upper_left[Bpp] = {};
  for (std::size_t i = 0; i < n; i += Bpp) {
    for (std::size_t k = 0; k < Bpp; ++k) {
      const int up = prev[i + k];
      const int v = (row[i + k] + predict(left[k], up, upper_left[k])) & 0xFF;
      row[i + k] = static_cast<std::uint8_t>(v);
      left[k] = v;
      upper_left[k] = up;
    }
  }
}

// Undoes one row's filter in place; `prev` is the row above as pixels (all
// zero above the first row). False for a filter type that does not exist.
template <std::size_t Bpp>
bool unfilterRow(unsigned filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      unfilterLeft<Bpp>(row, prev, n, [](int a, int, int) { return a; });
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      unfilterLeft<Bpp>(row, prev, n, [](int a, int b, int) { return (a + b) >> 1; });
      return true;
    case 4:
      unfilterLeft<Bpp>(row, prev, n, paeth);
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Image> DecodePngFast(std::string_view bytes) {
  const std::optional<spng_ihdr> ihdr = fastHeader(bytes);
  if (!ihdr) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::optional<IdatRun> run = findIdat(data, bytes.size());
  if (!run) return std::nullopt;

  const std::size_t width = ihdr->width, height = ihdr->height;
  const std::size_t bpp = ihdr->color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 3;
  const std::size_t in_row = width * bpp, out_row = width * 4;
  const std::size_t filtered = height * (in_row + 1), out_size = height * out_row;

  // The stream is inflated into the picture's own memory: RGBA rows are
  // unfiltered where they lie and moved down over the filter bytes; RGB rows,
  // which take less room than the picture, are inflated into its end and
  // widened to RGBA from the front, never overtaking a row not yet read.
  Image img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.stride = static_cast<int>(out_row);
  img.pix.resize(std::max(filtered, out_size));
  std::uint8_t* const pix = img.pix.data();
  std::uint8_t* const rows = pix + (img.pix.size() - filtered);
  if (!inflateRows(data, *run, rows, filtered)) return std::nullopt;

  const std::vector<std::uint8_t> zero(out_row);
  if (bpp == 4) {
    for (std::size_t y = 0; y < height; ++y) {
      std::uint8_t* row = rows + y * (in_row + 1);
      const std::uint8_t* prev = y == 0 ? zero.data() : pix + (y - 1) * out_row;
      if (!unfilterRow<4>(row[0], row + 1, prev, in_row)) return std::nullopt;
      std::memmove(pix + y * out_row, row + 1, out_row);
    }
    img.pix.resize(out_size);
  } else {
    std::vector<std::uint8_t> cur(in_row), prev(in_row);
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* row = rows + y * (in_row + 1);
      std::memcpy(cur.data(), row + 1, in_row);
      if (!unfilterRow<3>(row[0], cur.data(), prev.data(), in_row)) return std::nullopt;
      std::uint8_t* out = pix + y * out_row;
      for (std::size_t x = 0; x < width; ++x) {
        out[4 * x] = cur[3 * x];
        out[4 * x + 1] = cur[3 * x + 1];
        out[4 * x + 2] = cur[3 * x + 2];
        out[4 * x + 3] = 255;
      }
      cur.swap(prev);
    }
  }
  return img;
}

std::string EncodePngFast(const Image& image) {
  Image scratch;
  const Image& src = asNRGBA(image, scratch);
  if (src.Empty()) return {};
  const std::size_t width = src.width, height = src.height;
  const std::size_t row_bytes = width * 4, line = row_bytes + 1;

  // Run-length matching only: on photographs, renders and cut-outs the
  // filtered rows hold almost no longer repeats, so a match search costs
  // most of the time and finds next to nothing. The largest symbol buffer
  // (memory level 9) halves the number of blocks, whose Huffman trees cost
  // time and bytes. The stream is raw deflate: its zlib wrapper is written
  // here with libdeflate's much quicker Adler-32.
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) return {};
  std::unique_ptr<z_stream, decltype(&deflateEnd)> end(&zs, &deflateEnd);

  // Signature, IHDR, the IDAT chunk's length and type, the zlib header; after
  // the stream its Adler-32, the IDAT checksum and IEND.
  constexpr std::size_t kIdatAt = 8 + 25, kStreamAt = kIdatAt + 8 + 2, kTail = 4 + 4 + sizeof kIend;
  const std::size_t bound = deflateBound(&zs, static_cast<uLong>(height * line));
  // One allocation written once; pages past the end of the data are never
  // touched.
  std::string out;
  GrowUncleared(out, kStreamAt + bound + kTail);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, kSignature, 8);
  putBE32(o + 8, 13);
  std::memcpy(o + 12, "IHDR", 4);
  putBE32(o + 16, static_cast<std::uint32_t>(width));
  putBE32(o + 20, static_cast<std::uint32_t>(height));
  const unsigned char ihdr_tail[5] = {8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
  std::memcpy(o + 24, ihdr_tail, 5);
  putBE32(o + 29, static_cast<std::uint32_t>(libdeflate_crc32(0, o + 12, 17)));
  std::memcpy(o + kIdatAt + 4, "IDAT", 4);
  o[kIdatAt + 8] = 0x78;  // deflate, 32 KiB window
  o[kIdatAt + 9] = 0x01;  // fastest level, no dictionary, header check bits

  // Rows are Sub-filtered a band at a time into a buffer that stays in cache.
  const std::size_t band_rows = std::max<std::size_t>(1, (64u << 10) / line);
  std::vector<std::uint8_t> band(band_rows * line);
  std::uint32_t adler = 1;
  zs.next_out = o + kStreamAt;
  zs.avail_out = static_cast<uInt>(bound);
  for (std::size_t y0 = 0; y0 < height; y0 += band_rows) {
    const std::size_t n = std::min(band_rows, height - y0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* s = src.Row(static_cast<int>(y0 + i));
      std::uint8_t* d = band.data() + i * line;
      d[0] = 1;
      std::memcpy(d + 1, s, 4);
      for (std::size_t x = 4; x < row_bytes; ++x) d[1 + x] = static_cast<std::uint8_t>(s[x] - s[x - 4]);
    }
    adler = static_cast<std::uint32_t>(libdeflate_adler32(adler, band.data(), n * line));
    zs.next_in = band.data();
    zs.avail_in = static_cast<uInt>(n * line);
    const bool last = y0 + n == height;
    const int r = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    if (r != (last ? Z_STREAM_END : Z_OK) || zs.avail_in != 0) return {};
  }

  const std::size_t stream_end = kStreamAt + zs.total_out;
  putBE32(o + stream_end, adler);
  const std::size_t idat_length = stream_end + 4 - (kIdatAt + 8);
  putBE32(o + kIdatAt, static_cast<std::uint32_t>(idat_length));
  putBE32(o + stream_end + 4, static_cast<std::uint32_t>(libdeflate_crc32(0, o + kIdatAt + 4, idat_length + 4)));
  std::memcpy(o + stream_end + 8, kIend, sizeof kIend);
  out.resize(stream_end + kTail);
  if (out.size() < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

}  // namespace gw::imgx::internal
