// Benchmarks of the shape finishing (FinishViews) on a generated raw shape
// of 500,000 faces, a quarter turn away from its 2048 × 2048 reference
// picture, with two side pictures, stage by stage and whole; and of the
// textured-mesh finishing (FinishTextured) on a 2,000,000-face textured GLB
// with a 4096 × 4096 base-colour texture.
//
//   build/bench/finish_bench [--benchmark_filter=FinishViews]
//
// Each stage benchmark runs the same pieces, with the same arguments, that
// the finishing runs at that point (the views and the bake on colours kept
// as bled pyramids, as the finishing keeps them), on the output of the
// stages before it (computed once). The finishing makes the views two at a
// time; BM_CameraViews makes them one after the other. Compare them with the kernels measured
// alone in mesh_bench (read, clean-up, decimation, writing on 1,000,000
// faces) and camera_bench (camera search, views and bake on a 60,000-face
// figurine with a 2048 × 2048 mask).
//
// On Linux the whole-pipeline benchmarks report memory: rss_base_MB before
// the run, rss_peak_MB its high-water mark (reset before the run), and
// input_MB the GLB's size. Run one of them alone for figures that do not
// include the other fixtures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "camera_fixture.h"
#include "mesh/finish.h"
#include "mesh/internal/geom.h"
#include "mesh/internal/level.h"
#include "mesh/internal/multiview.h"
#include "mesh/level.h"
#include "mesh/multiview.h"
#include "mesh/orient.h"
#include "mesh/textured.h"
#include "meshgen.h"

#ifdef __linux__
#include <fstream>
#endif

namespace gw::mesh {
namespace {

using namespace ::gw::mesh::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kRawFaces = 500000;
constexpr std::int64_t kBudget = 60000;
constexpr int kPicture = 2048;
constexpr std::int64_t kTexturedFaces = 2000000;
constexpr int kTexture = 4096;
// What the finishing passes.
constexpr double kShare = 0.02;
const FitOpts kReferenceRange{0, 90, -5, 45};

// ---- memory (Linux: the resident high-water mark can be reset) ----

double statusMB([[maybe_unused]] const char* key) {
#ifdef __linux__
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024;  // kB
  }
#endif
  return 0;
}

void resetPeak() {
#ifdef __linux__
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

// Memory and the process's CPU time (all threads; std::clock) of each run:
// on a machine shared with other work the CPU time varies less than the
// wall time.
struct Usage {
  double base = 0;
  double peak = 0;
  double cpu = 0;
  std::clock_t started = 0;
  void start() {
    resetPeak();
    base = statusMB("VmRSS");
    started = std::clock();
  }
  void stop() {
    cpu += static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    peak = std::max(peak, statusMB("VmHWM"));
  }
  void report(benchmark::State& state, std::size_t input_bytes) const {
#ifdef __linux__
    state.counters["rss_base_MB"] = base;
    state.counters["rss_peak_MB"] = peak;
#endif
    state.counters["input_MB"] = static_cast<double>(input_bytes) / (1024 * 1024);
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  }
};

// ---- the shape: raw file, pictures, and every stage's output ----

struct Shape {
  Bytes glb;
  Reference reference;
  std::vector<ViewSource> sides;
  // Stage outputs, in the finishing's order.
  Mesh read;
  Mesh cleaned;
  Orientation turn;
  Mesh turned;
  Mesh skirtless;
  Mesh decimated;
  Mesh boxed;
  ShadowFreeFit reference_fit;
  std::vector<ShadowFreeFit> side_fits;
  std::vector<ImageView> views;          // as CameraView makes them
  std::vector<internal::LazyView> lazy;  // as the finishing makes them
  Model model;
};

const Shape& shape() {
  static const Shape s = [] {
    Shape x;
    x.glb = WriteGLB(meshgen::RawShapeModel(kRawFaces, quarterTurn(1)));
    // The reference: the upright figurine from the front, a little above.
    const Mesh truth = Figurine(60000);
    {
      const Shot shot = Render(truth, Placed(truth, 0, 10, 2.5, {600, 240, 1450, 1810}), kPicture, kPicture, Bands);
      x.reference.composite = shot.picture;
      x.reference.mask = shot.mask;
    }
    x.read = *ReadGLB(x.glb);
    x.cleaned = *prepare(x.glb);
    x.turn = FindOrientation(x.cleaned.vertices, x.reference.mask);
    // The side pictures show the figurine turned as the finishing will turn
    // it (its front and back have the same outline, so either may face the
    // reference), from its left and its right.
    Mesh seen = truth;
    const Mat3 net = [&] {
      Mat3 m{};
      const Mat3 q = quarterTurn(1);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          for (int k = 0; k < 3; ++k) m[i][j] += x.turn.rotation[i][k] * q[k][j];
        }
      }
      return m;
    }();
    for (Vec3& v : seen.vertices) v = Apply(net, v);
    for (const auto& [side, yaw] : {std::pair{"left", 90.0}, std::pair{"right", -90.0}}) {
      const Shot shot = Render(seen, Placed(seen, yaw, 12, 0, {760, 240, 1290, 1810}), kPicture, kPicture, Bands);
      x.sides.push_back({shot.picture, shot.mask, SideFit(side), 0.9, false});
    }

    x.turned = x.cleaned;
    for (Vec3& v : x.turned.vertices) v = Apply(x.turn.rotation, v);
    x.skirtless = KeepMainParts(x.turned.vertices, StripSkirt(x.turned.vertices, x.turned.faces), kShare);
    const Mesh reduced = Decimate(x.skirtless.vertices, x.skirtless.faces, kBudget);
    x.decimated = KeepMainParts(reduced.vertices, reduced.faces, kShare);
    x.boxed = x.decimated;
    internal::orientOutward(x.boxed.vertices, x.boxed.faces);
    internal::normalize(x.boxed.vertices);
    x.reference_fit =
        FitNoShadow(x.boxed.vertices, x.boxed.faces, x.reference.composite, kReferenceRange, x.reference.mask);
    x.views.push_back(CameraView(x.boxed.vertices, x.boxed.faces, x.reference.composite, 1, x.reference_fit.mask,
                                 x.reference_fit.camera));
    for (const ViewSource& side : x.sides) {
      const ShadowFreeFit& fit =
          x.side_fits.emplace_back(FitNoShadow(x.boxed.vertices, x.boxed.faces, side.img, side.opts, side.mask));
      std::fprintf(stderr, "side fit %.3f at yaw %.0f\n", fit.iou, fit.camera.yaw);
      if (fit.iou >= 0.7) {
        x.views.push_back(CameraView(x.boxed.vertices, x.boxed.faces, side.img, side.weight, fit.mask, fit.camera));
      }
    }
    x.model = BakeViews(x.boxed.vertices, x.boxed.faces, x.views, 1024);
    x.lazy.push_back(internal::cameraView(x.boxed.vertices, x.boxed.faces, x.reference.composite, 1,
                                          x.reference_fit.mask, x.reference_fit.camera));
    for (std::size_t i = 0; i < x.sides.size(); ++i) {
      if (x.side_fits[i].iou >= 0.7) {
        x.lazy.push_back(internal::cameraView(x.boxed.vertices, x.boxed.faces, x.sides[i].img, x.sides[i].weight,
                                              x.side_fits[i].mask, x.side_fits[i].camera));
      }
    }
    std::fprintf(stderr,
                 "raw shape: %zu faces, %zu bytes; cleaned %zu, skirtless %zu, decimated %zu faces; "
                 "orientation %.3f, reference fit %.3f, %zu views\n",
                 x.read.faces.size(), x.glb.size(), x.cleaned.faces.size(), x.skirtless.faces.size(),
                 x.decimated.faces.size(), x.turn.score, x.reference_fit.iou, x.views.size());
    return x;
  }();
  return s;
}

ViewProvider sideProvider() {
  return [](const FitFunc&, const Camera&) { return shape().sides; };
}

std::uint64_t fnv1a(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

void setFaces(benchmark::State& state, std::size_t faces) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(faces));
}

void BM_Read(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) benchmark::DoNotOptimize(ReadGLB(s.glb));
  setFaces(state, s.read.faces.size());
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// CleanFaces, StripPlates, KeepMainParts.
void BM_Cleanup(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        KeepMainParts(s.read.vertices, StripPlates(s.read.vertices, CleanFaces(s.read.faces)), kShare));
  }
  setFaces(state, s.read.faces.size());
}
BENCHMARK(BM_Cleanup)->Unit(benchmark::kMillisecond);

void BM_Orientation(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) {
    Mesh m = s.cleaned;
    const Orientation turn = FindOrientation(m.vertices, s.reference.mask);
    for (Vec3& v : m.vertices) v = Apply(turn.rotation, v);
    benchmark::DoNotOptimize(m.vertices.data());
  }
}
BENCHMARK(BM_Orientation)->Unit(benchmark::kMillisecond);

// StripSkirt, KeepMainParts.
void BM_Skirt(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeepMainParts(s.turned.vertices, StripSkirt(s.turned.vertices, s.turned.faces), kShare));
  }
  setFaces(state, s.turned.faces.size());
}
BENCHMARK(BM_Skirt)->Unit(benchmark::kMillisecond);

// Decimate to the budget, KeepMainParts.
void BM_Decimate(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) {
    const Mesh reduced = Decimate(s.skirtless.vertices, s.skirtless.faces, kBudget);
    benchmark::DoNotOptimize(KeepMainParts(reduced.vertices, reduced.faces, kShare));
  }
  setFaces(state, s.skirtless.faces.size());
}
BENCHMARK(BM_Decimate)->Unit(benchmark::kMillisecond);

// orientOutward, normalize.
void BM_Box(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) {
    Mesh m = s.decimated;
    internal::orientOutward(m.vertices, m.faces);
    internal::normalize(m.vertices);
    benchmark::DoNotOptimize(m.vertices.data());
  }
}
BENCHMARK(BM_Box)->Unit(benchmark::kMillisecond);

void BM_ReferenceFit(benchmark::State& state) {
  const Shape& s = shape();
  Usage usage;
  for (auto _ : state) {
    usage.start();
    benchmark::DoNotOptimize(
        FitNoShadow(s.boxed.vertices, s.boxed.faces, s.reference.composite, kReferenceRange, s.reference.mask));
    usage.stop();
  }
  usage.report(state, 0);
}
BENCHMARK(BM_ReferenceFit)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SideFits(benchmark::State& state) {
  const Shape& s = shape();
  Usage usage;
  for (auto _ : state) {
    usage.start();
    for (const ViewSource& side : s.sides) {
      benchmark::DoNotOptimize(FitNoShadow(s.boxed.vertices, s.boxed.faces, side.img, side.opts, side.mask));
    }
    usage.stop();
  }
  usage.report(state, 0);
}
BENCHMARK(BM_SideFits)->UseRealTime()->Unit(benchmark::kMillisecond);

// One view per baked picture, without the colours in full, as the
// finishing makes them.
void BM_CameraViews(benchmark::State& state) {
  const Shape& s = shape();
  Usage usage;
  for (auto _ : state) {
    usage.start();
    benchmark::DoNotOptimize(internal::cameraView(s.boxed.vertices, s.boxed.faces, s.reference.composite, 1,
                                                  s.reference_fit.mask, s.reference_fit.camera));
    for (std::size_t i = 0; i < s.sides.size(); ++i) {
      benchmark::DoNotOptimize(internal::cameraView(s.boxed.vertices, s.boxed.faces, s.sides[i].img, s.sides[i].weight,
                                                    s.side_fits[i].mask, s.side_fits[i].camera));
    }
    usage.stop();
  }
  usage.report(state, 0);
}
BENCHMARK(BM_CameraViews)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole bake (face choice, weld, levelling, colours, atlas, JPEG), on
// the views as the finishing makes them.
void BM_Bake(benchmark::State& state) {
  const Shape& s = shape();
  std::vector<internal::ViewPicture> colours(s.views.size());
  for (std::size_t v = 0; v < s.views.size(); ++v) colours[v].bled = &s.lazy[v].bled;
  Usage usage;
  for (auto _ : state) {
    usage.start();
    benchmark::DoNotOptimize(internal::bakeViews(s.boxed.vertices, s.boxed.faces, s.views, colours, 1024, 0));
    usage.stop();
  }
  usage.report(state, 0);
}
BENCHMARK(BM_Bake)->UseRealTime()->Unit(benchmark::kMillisecond);

// The levelling inside the bake, alone (the gains, without the rescaled
// pictures the bake never makes): the weld and the face choice are made
// beforehand, the way the bake makes them.
void BM_Levelling(benchmark::State& state) {
  const Shape& s = shape();
  const WeldedMesh weld = weldMesh(s.boxed.vertices, s.boxed.faces);
  const auto none = static_cast<std::int32_t>(s.views.size());
  std::vector<std::int32_t> assignment(s.boxed.faces.size(), none);
  for (std::size_t face_idx = 0; face_idx < s.boxed.faces.size(); ++face_idx) {
    const Face& f = s.boxed.faces[face_idx];
    const Vec3& a = s.boxed.vertices[static_cast<std::size_t>(f[0])];
    Vec3 n = Cross(Sub(s.boxed.vertices[static_cast<std::size_t>(f[1])], a),
                   Sub(s.boxed.vertices[static_cast<std::size_t>(f[2])], a));
    if (Len(n) > 1e-12) n = Scale(n, 1 / Len(n));
    double best = 0.35;
    for (std::size_t v = 0; v < s.views.size(); ++v) {
      const ImageView& view = s.views[v];
      const auto i = static_cast<std::size_t>(f[0]), j = static_cast<std::size_t>(f[1]),
                 k = static_cast<std::size_t>(f[2]);
      if (!view.vis[i] || !view.vis[j] || !view.vis[k]) continue;
      const Vec3 sum = Add(Add(view.to[i], view.to[j]), view.to[k]);
      const double score = Dot(n, Vec3{sum[0] / 3, sum[1] / 3, sum[2] / 3}) * view.weight;
      if (score > best) {
        best = score;
        assignment[face_idx] = static_cast<std::int32_t>(v);
      }
    }
  }
  std::vector<internal::ViewPicture> colours(s.views.size());
  for (std::size_t v = 0; v < s.views.size(); ++v) colours[v].bled = &s.lazy[v].bled;
  Usage usage;
  for (auto _ : state) {
    usage.start();
    benchmark::DoNotOptimize(internal::levelGains(s.views, colours, assignment, weld, 0));
    usage.stop();
  }
  usage.report(state, 0);
}
BENCHMARK(BM_Levelling)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriteGLB(benchmark::State& state) {
  const Shape& s = shape();
  for (auto _ : state) benchmark::DoNotOptimize(WriteGLB(s.model));
}
BENCHMARK(BM_WriteGLB)->Unit(benchmark::kMillisecond);

void BM_FinishViews(benchmark::State& state) {
  const Shape& s = shape();
  Usage usage;
  MeshInfo info;
  std::uint64_t glb_hash = 0;
  std::size_t glb_size = 0;
  for (auto _ : state) {
    usage.start();
    auto done = FinishViews(s.glb, kBudget, "figurine", s.reference, sideProvider());
    usage.stop();
    if (!done.has_value()) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    info = done->info;
    glb_hash = fnv1a(done->glb);
    glb_size = done->glb.size();
  }
  // The output's fingerprint: a speed-up must leave it as it was.
  std::fprintf(stderr, "FinishViews GLB: %zu bytes, FNV-1a %016llx\n", glb_size,
               static_cast<unsigned long long>(glb_hash));
  usage.report(state, s.glb.size());
  state.counters["faces"] = static_cast<double>(info.faces);
  state.counters["views"] = static_cast<double>(info.views);
  state.counters["fit"] = info.fit_score;
  state.counters["view_fit"] = info.view_fit;
}
BENCHMARK(BM_FinishViews)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the textured mesh ----

const Bytes& texturedGlb() {
  static const Bytes glb = [] {
    Bytes out = WriteGLB(meshgen::TexturedModel(kTexturedFaces, kTexture, false, quarterTurn(1)));
    std::fprintf(stderr, "textured mesh: %zu bytes\n", out.size());
    return out;
  }();
  return glb;
}

const Reference& texturedReference() {
  static const Reference ref = [] {
    const Mesh truth = Figurine(20000);
    Reference r;
    r.mask = SilhouetteMask(truth, Placed(truth, 0, 10, 2.5, {600, 240, 1450, 1810}), kPicture, kPicture);
    return r;
  }();
  return ref;
}

void BM_ReadTextured(benchmark::State& state) {
  const Bytes& glb = texturedGlb();
  for (auto _ : state) benchmark::DoNotOptimize(ReadTextured(glb));
}
BENCHMARK(BM_ReadTextured)->Unit(benchmark::kMillisecond);

// The base colour decoded, bounded to 2048 and encoded again.
void BM_TexturedImage(benchmark::State& state) {
  const Textured mesh = *ReadTextured(texturedGlb());
  const std::string_view bytes(reinterpret_cast<const char*>(mesh.texture.data()), mesh.texture.size());
  for (auto _ : state) {
    auto image = imgx::Decode(bytes);
    benchmark::DoNotOptimize(imgx::EncodeJPEG(fitSquare(*image, 2048), 90));
  }
}
BENCHMARK(BM_TexturedImage)->Unit(benchmark::kMillisecond);

void BM_FinishTextured(benchmark::State& state) {
  const Bytes& glb = texturedGlb();
  const Reference& reference = texturedReference();
  Usage usage;
  MeshInfo info;
  for (auto _ : state) {
    usage.start();
    auto done = FinishTextured(glb, "figurine", reference);
    usage.stop();
    if (!done.has_value()) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    info = done->info;
  }
  usage.report(state, glb.size());
  state.counters["faces"] = static_cast<double>(info.faces);
  state.counters["fit"] = info.fit_score;
}
BENCHMARK(BM_FinishTextured)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::mesh

BENCHMARK_MAIN();
