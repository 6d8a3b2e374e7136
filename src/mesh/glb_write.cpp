// GLB writing. The binary buffer is sized from the counts and filled in one
// pass per block; the JSON document is spelled by hand because its shape is
// fixed and its byte form is part of the contract: compact, keys in
// ascending byte order except the buffer views (buffer, byteOffset,
// byteLength, target), <, > and & escaped in strings, numbers in their
// shortest round-trip form.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cpu.h"
#if defined(GW_HAVE_AVX2_KERNELS)
#include <immintrin.h>
#endif

#include "core/json.h"
#include "mesh/internal/glb.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace internal {

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::size_t n = static_cast<std::size_t>(res.ptr - buf);
    // Two-digit negative exponents drop their leading zero: 1e-07 -> 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace internal

namespace {

constexpr std::uint32_t kTargetArray = 34962;
constexpr std::uint32_t kTargetElements = 34963;

struct View {
  std::size_t byte_offset = 0;
  std::size_t byte_length = 0;
  std::uint32_t target = 0;  // 0: no target
};

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void putU32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

void putF32(std::uint8_t* p, float f) { putU32(p, std::bit_cast<std::uint32_t>(f)); }

// round(min(1, max(0, c)) × 255), halves away from zero; NaN reads as 0.
// Written without branches (selects and a compare), so that a block of
// colours runs at the speed of its arithmetic whatever the data. With SSE2
// the vector code below follows it and it is not called.
[[maybe_unused]] inline std::uint8_t colorByte(double c) {
  double x = c > 0 ? c : 0;
  x = x < 1 ? x : 1;
  const double scaled = x * 255;
  const auto whole = static_cast<int>(scaled);
  return static_cast<std::uint8_t>(whole + static_cast<int>(scaled - whole >= 0.5));
}

#if defined(__SSE2__)
// colorByte of the two channels of `v`, as 32-bit integers in lanes 0 and 1.
// maxpd/minpd give their second operand when the first is NaN, which is
// exactly max(0, c) and min(1, x) as written in colorByte; the rounding
// compares the same difference.
inline __m128i channelBytes(__m128d v) {
  const __m128d scaled = _mm_mul_pd(_mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(1.0)), _mm_set1_pd(255.0));
  const __m128i whole = _mm_cvttpd_epi32(scaled);
  const __m128d up = _mm_cmpge_pd(_mm_sub_pd(scaled, _mm_cvtepi32_pd(whole)), _mm_set1_pd(0.5));
  // The all-ones mask is −1 in each 64-bit lane; as 32-bit lanes 0 and 1
  // after the shuffle it subtracts one, that is adds one.
  return _mm_sub_epi32(whole, _mm_shuffle_epi32(_mm_castpd_si128(up), _MM_SHUFFLE(3, 3, 2, 0)));
}
#endif

// The four bytes of one colour: colorByte of each channel, then 255.
inline void putColor(std::uint8_t* p, const Vec3& c) {
#if defined(__SSE2__)
  const __m128i rg = channelBytes(_mm_loadu_pd(c.data()));
  const __m128i b = channelBytes(_mm_load_sd(c.data() + 2));
  const auto r32 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rg));
  const auto g32 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rg, 4)));
  const auto b32 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(b));
  putU32(p, r32 | g32 << 8 | b32 << 16 | 0xFF000000u);
#else
  p[0] = colorByte(c[0]);
  p[1] = colorByte(c[1]);
  p[2] = colorByte(c[2]);
  p[3] = 255;
#endif
}

// Four colours (twelve channels in a row) at a time: the same arithmetic as
// putColor in six full vectors, the twelve bytes packed together, then
// spread over the four slots with their alpha in two 64-bit words.
inline void putColorQuad(std::uint8_t* p, const double* c) {
#if defined(__SSE2__)
  const __m128i rg0 = channelBytes(_mm_loadu_pd(c));       // r0 g0
  const __m128i br0 = channelBytes(_mm_loadu_pd(c + 2));   // b0 r1
  const __m128i gb1 = channelBytes(_mm_loadu_pd(c + 4));   // g1 b1
  const __m128i rg2 = channelBytes(_mm_loadu_pd(c + 6));   // r2 g2
  const __m128i br2 = channelBytes(_mm_loadu_pd(c + 8));   // b2 r3
  const __m128i gb3 = channelBytes(_mm_loadu_pd(c + 10));  // g3 b3
  const __m128i words0 = _mm_packs_epi32(_mm_unpacklo_epi64(rg0, br0), _mm_unpacklo_epi64(gb1, rg2));
  const __m128i words1 = _mm_packs_epi32(_mm_unpacklo_epi64(br2, gb3), _mm_setzero_si128());
  std::uint8_t twelve[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(twelve), _mm_packus_epi16(words0, words1));
  std::uint64_t lo, hi;
  std::memcpy(&lo, twelve, 8);
  std::memcpy(&hi, twelve + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kRgb = 0xFFFFFF, kAlpha = 0xFF000000FF000000u;
    const std::uint64_t first = (lo & kRgb) | ((lo >> 24) & kRgb) << 32 | kAlpha;
    const std::uint64_t second = (((lo >> 48) | (hi << 16)) & kRgb) | ((hi >> 8) & kRgb) << 32 | kAlpha;
    std::memcpy(p, &first, 8);
    std::memcpy(p + 8, &second, 8);
  } else {
    for (int k = 0; k < 4; ++k) {
      std::memcpy(p + 4 * k, twelve + 3 * k, 3);
      p[4 * k + 3] = 255;
    }
  }
#else
  for (int k = 0; k < 4; ++k, p += 4, c += 3) {
    p[0] = colorByte(c[0]);
    p[1] = colorByte(c[1]);
    p[2] = colorByte(c[2]);
    p[3] = 255;
  }
#endif
}

#if defined(GW_HAVE_AVX2_KERNELS)
// channelBytes on four channels at once.
GW_TARGET_AVX2 inline __m128i channelBytes4(__m256d v) {
  const __m256d scaled =
      _mm256_mul_pd(_mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(1.0)), _mm256_set1_pd(255.0));
  const __m128i whole = _mm256_cvttpd_epi32(scaled);
  const __m256d up = _mm256_cmp_pd(_mm256_sub_pd(scaled, _mm256_cvtepi32_pd(whole)), _mm256_set1_pd(0.5), _CMP_GE_OQ);
  // The all-ones 64-bit lanes, narrowed to 32 bits, are −1: subtracting adds one.
  const __m128i up32 = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(up), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return _mm_sub_epi32(whole, up32);
}

// putColorQuad on eight colours (24 channels in a row): 32 bytes.
GW_TARGET_AVX2 void putColors8(std::uint8_t* p, const double* c) {
  const __m128i a = channelBytes4(_mm256_loadu_pd(c));
  const __m128i b = channelBytes4(_mm256_loadu_pd(c + 4));
  const __m128i d = channelBytes4(_mm256_loadu_pd(c + 8));
  const __m128i e = channelBytes4(_mm256_loadu_pd(c + 12));
  const __m128i f = channelBytes4(_mm256_loadu_pd(c + 16));
  const __m128i g = channelBytes4(_mm256_loadu_pd(c + 20));
  // Colours 0–3 in the low twelve bytes of bytes0, 4–7 in those of bytes1.
  const __m128i bytes0 = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(d, _mm_setzero_si128()));
  const __m128i bytes1 = _mm_packus_epi16(_mm_packs_epi32(e, f), _mm_packs_epi32(g, _mm_setzero_si128()));
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_shuffle_epi8(bytes0, spread), alpha));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_or_si128(_mm_shuffle_epi8(bytes1, spread), alpha));
}
#endif

void putVec3(std::uint8_t* p, const Vec3& v) {
  putF32(p, static_cast<float>(v[0]));
  putF32(p + 4, static_cast<float>(v[1]));
  putF32(p + 8, static_cast<float>(v[2]));
}

// Four vectors (twelve doubles in a row) as twelve floats.
inline void putVec3Quad(std::uint8_t* p, const double* v) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    const auto four = [](const double* d) {
      return _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(d)), _mm_cvtpd_ps(_mm_loadu_pd(d + 2)));
    };
    _mm_storeu_ps(reinterpret_cast<float*>(p), four(v));
    _mm_storeu_ps(reinterpret_cast<float*>(p + 16), four(v + 4));
    _mm_storeu_ps(reinterpret_cast<float*>(p + 32), four(v + 8));
    return;
  }
#endif
  for (int k = 0; k < 12; ++k) putF32(p + 4 * k, static_cast<float>(v[k]));
}

#if defined(GW_HAVE_AVX2_KERNELS)
// putVec3Quad on eight vectors (24 doubles in a row): 96 bytes.
GW_TARGET_AVX2 void putVec3Eight(std::uint8_t* p, const double* v) {
  auto* f = reinterpret_cast<float*>(p);
  for (int k = 0; k < 24; k += 4) _mm_storeu_ps(f + k, _mm256_cvtpd_ps(_mm256_loadu_pd(v + k)));
}
#endif

#if defined(__SSE2__)
// The whole groups of four vertices of storePositions: converted into the
// floats, the lanes' bounds into lo and hi, which hold the bounds so far.
// Returns the number of vertices done.
std::size_t storeQuads(const double* p, float* f, std::size_t n, float* lo, float* hi) {
  const auto four = [](const double* d) {
    return _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(d)), _mm_cvtpd_ps(_mm_loadu_pd(d + 2)));
  };
  // minps/maxps keep their second operand (the running bound) when the
  // first is NaN, as the comparisons of the scalar tail do.
  __m128 l0 = _mm_loadu_ps(lo), l1 = _mm_loadu_ps(lo + 4), l2 = _mm_loadu_ps(lo + 8);
  __m128 h0 = _mm_loadu_ps(hi), h1 = _mm_loadu_ps(hi + 4), h2 = _mm_loadu_ps(hi + 8);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, p += 12, f += 12) {
    const __m128 a = four(p), b = four(p + 4), c = four(p + 8);
    _mm_storeu_ps(f, a);
    _mm_storeu_ps(f + 4, b);
    _mm_storeu_ps(f + 8, c);
    l0 = _mm_min_ps(a, l0);
    l1 = _mm_min_ps(b, l1);
    l2 = _mm_min_ps(c, l2);
    h0 = _mm_max_ps(a, h0);
    h1 = _mm_max_ps(b, h1);
    h2 = _mm_max_ps(c, h2);
  }
  _mm_storeu_ps(lo, l0);
  _mm_storeu_ps(lo + 4, l1);
  _mm_storeu_ps(lo + 8, l2);
  _mm_storeu_ps(hi, h0);
  _mm_storeu_ps(hi + 4, h1);
  _mm_storeu_ps(hi + 8, h2);
  return i;
}
#endif

#if defined(GW_HAVE_AVX2_KERNELS)
// storeQuads with four vertices converted by one instruction.
GW_TARGET_AVX2 std::size_t storeQuadsAvx2(const double* p, float* f, std::size_t n, float* lo, float* hi) {
  __m128 l[3], h[3];
  for (int k = 0; k < 3; ++k) {
    l[k] = _mm_loadu_ps(lo + 4 * k);
    h[k] = _mm_loadu_ps(hi + 4 * k);
  }
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, p += 12, f += 12) {
    for (int k = 0; k < 3; ++k) {
      const __m128 v = _mm256_cvtpd_ps(_mm256_loadu_pd(p + 4 * k));
      _mm_storeu_ps(f + 4 * k, v);
      l[k] = _mm_min_ps(v, l[k]);
      h[k] = _mm_max_ps(v, h[k]);
    }
  }
  for (int k = 0; k < 3; ++k) {
    _mm_storeu_ps(lo + 4 * k, l[k]);
    _mm_storeu_ps(hi + 4 * k, h[k]);
  }
  return i;
}
#endif

// The positions as they are stored (32-bit floats, x y z after x y z) into
// `stored`, and the per-axis minimum and maximum of those floats, so that
// the bounds equal the data exactly. One pass over the positions: the
// bounds must be known before the JSON is, and the JSON comes before the
// binary data, so the converted positions wait in `stored` (a few MB that
// stay in cache) instead of being converted a second time.
void storePositions(const std::vector<Vec3>& positions, std::vector<float>& stored, float* min, float* max) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::size_t n = positions.size();
  stored.resize(3 * n);
  const double* p = n == 0 ? nullptr : positions[0].data();
  float* f = stored.data();
  // Twelve lanes: four vertices a step, the axes interleaved as in memory.
  float lo[12], hi[12];
  std::fill(lo, lo + 12, kInf);
  std::fill(hi, hi + 12, -kInf);
  std::size_t i = 0;
#if defined(__SSE2__)
#if defined(GW_HAVE_AVX2_KERNELS)
  if (cpu::UseAvx2()) {
    i = storeQuadsAvx2(p, f, n, lo, hi);
  } else
#endif
  {
    i = storeQuads(p, f, n, lo, hi);
  }
  p += 3 * i;
  f += 3 * i;
#endif
  for (; i < n; ++i, p += 3, f += 3) {
    for (int k = 0; k < 3; ++k) {
      f[k] = static_cast<float>(p[k]);
      lo[k] = f[k] < lo[k] ? f[k] : lo[k];
      hi[k] = f[k] > hi[k] ? f[k] : hi[k];
    }
  }
  // Lane k holds axis k mod 3.
  for (int a = 0; a < 3; ++a) {
    min[a] = kInf;
    max[a] = -kInf;
    for (int k = a; k < 12; k += 3) {
      min[a] = lo[k] < min[a] ? lo[k] : min[a];
      max[a] = hi[k] > max[a] ? hi[k] : max[a];
    }
    // A bound of zero is written with its sign, and the lanes may have met
    // 0 and -0 in another order than the positions hold them: the bound is
    // the first zero of that axis, as one pass in order would keep.
    if (min[a] == 0 || max[a] == 0) {
      const float* z = stored.data() + a;
      while (*z != 0) z += 3;  // a zero bound is one of the values
      if (min[a] == 0) min[a] = *z;
      if (max[a] == 0) max[a] = *z;
    }
  }
}

// Per-thread room for the converted positions, kept between calls.
thread_local std::vector<float> stored_positions;

// Appends to a vector whose capacity already holds everything. Encoded
// blocks are built a slice at a time in a small buffer that stays in the
// first-level cache and appended from there: the output is written once, and
// never zero-filled first as a sized vector would be.
class Appender {
 public:
  explicit Appender(std::vector<std::uint8_t>& out) : out_(out) {}
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // GCC 12 follows insert's reallocation path, which the reserve above
    // rules out, and warns of an overflow there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    out_.insert(out_.end(), p, p + n);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    putU32(b, v);
    bytes(b, 4);
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, std::uint8_t{0}); }
  // Encodes `count` items of `width` bytes each with encode(item index, destination).
  template <class Encode>
  void encoded(std::size_t count, std::size_t width, Encode encode) {
    const std::size_t per_slice = sizeof slice_ / width;
    for (std::size_t first = 0; first < count; first += per_slice) {
      const std::size_t n = std::min(per_slice, count - first);
      std::uint8_t* d = slice_;
      for (std::size_t i = 0; i < n; ++i, d += width) encode(first + i, d);
      bytes(slice_, n * width);
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
  alignas(64) std::uint8_t slice_[12 * 1024];
};

class JsonWriter {
 public:
  std::string& str() { return out_; }
  JsonWriter& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  JsonWriter& key(std::string_view k) {
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return *this;
  }
  JsonWriter& num(double v) {
    internal::appendJsonNumber(out_, v);
    return *this;
  }
  JsonWriter& integer(std::uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
    return *this;
  }
  JsonWriter& text(const std::string& s) {
    out_ += json::Dump(json::Json(s));
    return *this;
  }

 private:
  std::string out_;
};

struct Layout {
  bool textured = false;
  bool mr = false;
  std::vector<View> views;
  std::size_t buffer_length = 0;

  void add(std::size_t length, std::uint32_t target) {
    views.push_back({buffer_length, length, target});
    buffer_length = padded(buffer_length + length);
  }
};

std::string documentJSON(const Model& model, const Layout& layout, const float* min, const float* max) {
  const std::string& name = model.name.empty() ? std::string("objet") : model.name;
  JsonWriter w;
  w.raw("{").key("accessors").raw("[");
  w.raw("{").key("bufferView").integer(0).raw(",").key("componentType").integer(5126);
  w.raw(",").key("count").integer(model.positions.size());
  if (!model.positions.empty()) {
    w.raw(",").key("max").raw("[").num(max[0]).raw(",").num(max[1]).raw(",").num(max[2]).raw("]");
    w.raw(",").key("min").raw("[").num(min[0]).raw(",").num(min[1]).raw(",").num(min[2]).raw("]");
  }
  w.raw(",").key("type").raw("\"VEC3\"}");
  w.raw(",{").key("bufferView").integer(1).raw(",").key("componentType").integer(5126);
  w.raw(",").key("count").integer(model.normals.size()).raw(",").key("type").raw("\"VEC3\"}");
  w.raw(",{").key("bufferView").integer(2).raw(",").key("componentType").integer(5121);
  w.raw(",").key("count").integer(model.colors.size()).raw(",").key("normalized").raw("true");
  w.raw(",").key("type").raw("\"VEC4\"}");
  w.raw(",{").key("bufferView").integer(3).raw(",").key("componentType").integer(5125);
  w.raw(",").key("count").integer(3 * model.faces.size()).raw(",").key("type").raw("\"SCALAR\"}");
  if (layout.textured) {
    w.raw(",{").key("bufferView").integer(4).raw(",").key("componentType").integer(5126);
    w.raw(",").key("count").integer(model.uv.size()).raw(",").key("type").raw("\"VEC2\"}");
  }
  w.raw("]");

  w.raw(",").key("asset").raw("{").key("generator").raw("\"Gavrik\",").key("version").raw("\"2.0\"}");

  w.raw(",").key("bufferViews").raw("[");
  for (std::size_t i = 0; i < layout.views.size(); ++i) {
    const View& v = layout.views[i];
    if (i > 0) w.raw(",");
    w.raw("{").key("buffer").integer(0).raw(",").key("byteOffset").integer(v.byte_offset);
    w.raw(",").key("byteLength").integer(v.byte_length);
    if (v.target != 0) w.raw(",").key("target").integer(v.target);
    w.raw("}");
  }
  w.raw("]");
  w.raw(",").key("buffers").raw("[{").key("byteLength").integer(layout.buffer_length).raw("}]");

  if (layout.textured) {
    w.raw(",").key("images").raw("[{").key("bufferView").integer(5).raw(",").key("mimeType").raw("\"image/jpeg\"}");
    if (layout.mr) w.raw(",{").key("bufferView").integer(6).raw(",").key("mimeType").raw("\"image/jpeg\"}");
    w.raw("]");
  }

  w.raw(",").key("materials").raw("[{").key("name").raw("\"couleurs\",").key("pbrMetallicRoughness").raw("{");
  w.key("baseColorFactor").raw("[1,1,1,1]");
  if (layout.textured) w.raw(",").key("baseColorTexture").raw("{").key("index").raw("0}");
  w.raw(",").key("metallicFactor").raw("0");
  if (layout.mr) w.raw(",").key("metallicRoughnessTexture").raw("{").key("index").raw("1}");
  w.raw(",").key("roughnessFactor").num(layout.mr ? 1.0 : 0.85);
  w.raw("}}]");

  w.raw(",").key("meshes").raw("[{").key("name").text(name).raw(",").key("primitives").raw("[{");
  w.key("attributes").raw("{").key("COLOR_0").raw("2,").key("NORMAL").raw("1,").key("POSITION").raw("0");
  if (layout.textured) w.raw(",").key("TEXCOORD_0").raw("4");
  w.raw("},").key("indices").raw("3,").key("material").raw("0}]}]");

  w.raw(",").key("nodes").raw("[{").key("mesh").raw("0,").key("name").text(name).raw("}]");

  if (layout.textured) {
    w.raw(",").key("samplers").raw("[{").key("magFilter").raw("9729,").key("minFilter").raw("9987,");
    w.key("wrapS").raw("33071,").key("wrapT").raw("33071}]");
  }

  w.raw(",").key("scene").raw("0,").key("scenes").raw("[{").key("nodes").raw("[0]}]");

  if (layout.textured) {
    w.raw(",").key("textures").raw("[{").key("sampler").raw("0,").key("source").raw("0}");
    if (layout.mr) w.raw(",{").key("sampler").raw("0,").key("source").raw("1}");
    w.raw("]");
  }
  w.raw("}");
  return std::move(w.str());
}

}  // namespace

std::vector<std::uint8_t> WriteGLB(const Model& model) {
  Layout layout;
  layout.textured = model.uv.size() == model.positions.size() && !model.texture.empty();
  layout.mr = layout.textured && !model.mr_texture.empty();
  layout.add(12 * model.positions.size(), kTargetArray);
  layout.add(12 * model.normals.size(), kTargetArray);
  layout.add(4 * model.colors.size(), kTargetArray);
  layout.add(12 * model.faces.size(), kTargetElements);
  if (layout.textured) {
    layout.add(8 * model.uv.size(), kTargetArray);
    layout.add(model.texture.size(), 0);
    if (layout.mr) layout.add(model.mr_texture.size(), 0);
  }

  float min[3], max[3];
  storePositions(model.positions, stored_positions, min, max);
  std::string doc = documentJSON(model, layout, min, max);
  const std::size_t json_length = padded(doc.size());
  doc.resize(json_length, ' ');

  const std::size_t total = 28 + json_length + layout.buffer_length;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  Appender w(out);
  w.bytes("glTF", 4);
  w.u32(2);
  w.u32(static_cast<std::uint32_t>(total));
  w.u32(static_cast<std::uint32_t>(json_length));
  w.u32(0x4E4F534A);
  w.bytes(doc.data(), json_length);
  w.u32(static_cast<std::uint32_t>(layout.buffer_length));
  w.u32(0x004E4942);
  // Each block is followed by zeros up to its padded end.
  const auto pad = [&](std::size_t length) { w.zeros(padded(length) - length); };

  if constexpr (std::endian::native == std::endian::little) {
    w.bytes(stored_positions.data(), 4 * stored_positions.size());
  } else {
    const float* stored = stored_positions.data();
    w.encoded(stored_positions.size(), 4, [stored](std::size_t i, std::uint8_t* d) { putF32(d, stored[i]); });
  }
  // A vector is three doubles in a row, so four are twelve.
  static_assert(sizeof(Vec3) == 3 * sizeof(double));
  const auto vectors = [&w](const std::vector<Vec3>& v) {
    const std::size_t quads = v.size() / 4;
    std::size_t done_quads = 0;
#if defined(GW_HAVE_AVX2_KERNELS)
    if (cpu::UseAvx2() && std::endian::native == std::endian::little) {
      const std::size_t eights = v.size() / 8;
      w.encoded(eights, 96, [&v](std::size_t i, std::uint8_t* d) { putVec3Eight(d, v[8 * i].data()); });
      done_quads = 2 * eights;
    }
#endif
    w.encoded(quads - done_quads, 48,
              [&v, done_quads](std::size_t i, std::uint8_t* d) { putVec3Quad(d, v[4 * (done_quads + i)].data()); });
    for (std::size_t i = 4 * quads; i < v.size(); ++i) {
      std::uint8_t one[12];
      putVec3(one, v[i]);
      w.bytes(one, 12);
    }
  };
  vectors(model.normals);
  const Vec3* colors = model.colors.data();
  const std::size_t color_quads = model.colors.size() / 4;
  std::size_t done_quads = 0;
#if defined(GW_HAVE_AVX2_KERNELS)
  if (cpu::UseAvx2()) {
    const std::size_t eights = model.colors.size() / 8;
    w.encoded(eights, 32, [colors](std::size_t i, std::uint8_t* d) { putColors8(d, colors[8 * i].data()); });
    done_quads = 2 * eights;
  }
#endif
  w.encoded(color_quads - done_quads, 16, [colors, done_quads](std::size_t i, std::uint8_t* d) {
    putColorQuad(d, colors[4 * (done_quads + i)].data());
  });
  for (std::size_t i = 4 * color_quads; i < model.colors.size(); ++i) {
    std::uint8_t one[4];
    putColor(one, colors[i]);
    w.bytes(one, 4);
  }
  if constexpr (std::endian::native == std::endian::little) {
    // A face is three int32 in a row: already the bytes of the index block.
    static_assert(sizeof(Face) == 12);
    if (!model.faces.empty()) w.bytes(model.faces.data(), 12 * model.faces.size());
  } else {
    const Face* faces = model.faces.data();
    w.encoded(model.faces.size(), 12, [faces](std::size_t i, std::uint8_t* d) {
      putU32(d, static_cast<std::uint32_t>(faces[i][0]));
      putU32(d + 4, static_cast<std::uint32_t>(faces[i][1]));
      putU32(d + 8, static_cast<std::uint32_t>(faces[i][2]));
    });
  }
  if (layout.textured) {
    const UV* uv = model.uv.data();
    w.encoded(model.uv.size(), 8, [uv](std::size_t i, std::uint8_t* d) {
      putF32(d, uv[i][0]);
      putF32(d + 4, uv[i][1]);
    });
    w.bytes(model.texture.data(), model.texture.size());
    pad(model.texture.size());
    if (layout.mr) {
      w.bytes(model.mr_texture.data(), model.mr_texture.size());
      pad(model.mr_texture.size());
    }
  }
  return out;
}

}  // namespace gw::mesh
