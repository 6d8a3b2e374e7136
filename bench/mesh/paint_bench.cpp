// Benchmarks of the painting kernels and of the CPU side of a retexture job,
// on a generated figurine of about 250,000 faces (tools/meshgen) and, where
// the job works on it, the same figurine decimated to 100,000 faces.
//
//   build/bench/paint_bench [--benchmark_filter=Bake]
//
// BM_RunRetexture runs the whole job against a ComfyUI fake on loopback that
// answers at once with paintings made beforehand; it reports the job's
// stages (from its progress reports) and the process CPU time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "imgx/imgx.h"
#include "jobs/retexture.h"
#include "mesh/color.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"
#include "mesh/paint.h"
#include "meshgen.h"
#include "support/fake_comfy.h"

namespace gw::mesh {
namespace {

// Edge in pixels of one sheet cell. Six views in 3 × 2 cells make a sheet of 1536 × 1024, and the
// painting size below is 1.5 times that on both axes, so a view covers 768 × 768 pixels of the
// painting.
constexpr int kCell = 512;
constexpr int kPaintW = 2304, kPaintH = 1536;

// A painting of the sheet at w × h: the depth picture, tinted by position.
imgx::Image paintSheet(const Sheet& sheet, int w, int h) {
  // Scaling the depth picture itself keeps each view where the sheet has it, so the result lines
  // up with the sheet it came from and should not be paired with the sheet of another mesh.
  imgx::Image out = imgx::Resize(sheet.img, w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = out.Row(y);
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = row + 4 * x;
      // Zero red marks background here and is left as it is; elsewhere red keeps the depth value
      // and just green and blue are overwritten.
      if (p[0] == 0) continue;
      // Runs from 0 at the left edge to 255 at the right: with w = 2304, x = 1151 gives 127 and x
      // = 2303 gives 255. The divisor means w and h must be at least 2.
      p[1] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[2] = static_cast<std::uint8_t>(y * 255 / (h - 1));
    }
  }
  return out;
}

// The number of samples the depth sheet's rasteriser takes: the lattice of
// each face in each view.
double sheetSamples(const Mesh& m, const Sheet& sheet) {
  // The count is worked out from projected edge lengths, not measured, and adds up the faces of
  // all six views whether or not they would be visible.
  double samples = 0;
  for (int view = 0; view < 6; ++view) {
    const SheetView& v = sheet.views[view];
    for (const Face& f : m.faces) {
      double longest = 0;
      for (int k = 0; k < 3; ++k) {
        const auto a = static_cast<std::size_t>(f[k]), b = static_cast<std::size_t>(f[(k + 1) % 3]);
        // Edge length in sheet pixels, since px and py hold the projected vertices of this view.
        // The sheet must therefore come from this same mesh, or the face indices would pick the
        // wrong points.
        longest = std::max(longest, std::hypot(v.px[a] - v.px[b], v.py[a] - v.py[b]));
      }
      // The longest edge sets the subdivision, rounded up to a power of two. An edge of 10 pixels
      // gives 13, then n = 16. A face seen as a point still gets n = 1, and the cap of 2048,
      // itself a power of two, bounds n.
      const double m_ = std::clamp(std::ceil(longest * 1.3), 1.0, 2048.0);
      double n = 1;
      while (n < m_) n *= 2;
      // Points of a triangular lattice with n steps per side: n = 1 gives the 3 corners, n = 16
      // gives 17 × 18 / 2 = 153.
      samples += (n + 1) * (n + 2) / 2;
    }
  }
  return samples;
}

// Inputs shared read-only by the benchmarks. The members depend on each other: each sheet belongs
// to its own mesh, the painting and the baked model belong to the cut mesh, and colors and weights
// have one entry per welded vertex, indexed by welded_faces.
struct Fixture {
  std::string glb;      // the figurine as a user would upload it
  Mesh full;            // read back from it
  Mesh cut;             // decimated to the job's budget
  Sheet sheet_full, sheet_cut;
  imgx::Image painted;  // 2304 × 1536, for the cut mesh
  std::string painted_png, first_png;
  Model baked;
  std::vector<Face> welded_faces;
  std::vector<Vec3> colors;
  std::vector<double> weights;
  imgx::Image photo;    // 4096 × 4096 subject on white
};

// Built once, on the first call, and kept for the life of the process. The steps inside must stay
// in order, as the sheets need the meshes, the paintings need a sheet and the bake needs both.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const Model model = meshgen::FigurineModel(250000);
    const auto glb = WriteGLB(model);
    out.glb.assign(glb.begin(), glb.end());
    out.full = *ReadGLB(glb);
    out.cut = Decimate(out.full.vertices, out.full.faces, jobs::kMaxRetextureFaces);
    out.sheet_full = DepthSheet(out.full.vertices, out.full.faces, kCell);
    out.sheet_cut = DepthSheet(out.cut.vertices, out.cut.faces, kCell);
    out.painted = paintSheet(out.sheet_cut, kPaintW, kPaintH);
    out.painted_png = imgx::EncodePNG(out.painted);
    // The smaller painting, 1536 × 1024, which the fake server hands out for the job's first kind
    // of request.
    out.first_png = imgx::EncodePNG(paintSheet(out.sheet_cut, 3 * kCell, 2 * kCell));
    out.baked = Bake(out.cut.vertices, out.cut.faces, out.painted, 2048, out.sheet_cut);
    // Diffusion input as the bake makes it: the full figurine welded, with
    // confidence from how squarely the best view faces each vertex.
    const Mesh welded = Weld(out.full.vertices, out.full.faces);
    out.welded_faces = welded.faces;
    const auto normals = VertexNormals(welded.vertices, welded.faces);
    for (const Vec3& n : normals) {
      // Starts at the lowest dot product two unit vectors can have, so the first view always
      // replaces it or equals it.
      double best = -1;
      for (const auto& v : kSheetViews) best = std::max(best, Dot(n, viewBasis(v.yaw, v.pitch).d));
      // A best dot product of 0.1 or less gives weight 0, and 0.3 gives 0.4. Past 0.35 the weight
      // exceeds 0.5 and snaps to 1, so the weights lie in 0 to 0.5 or are exactly 1.
      double w = clamp01((best - 0.1) * 2);
      if (w > 0.5) w = 1;
      out.weights.push_back(w);
      // Maps normal components from -1..1 to 0..1, which gives colours that vary over the surface
      // without needing a painting.
      out.colors.push_back({0.5 + 0.5 * n[0], 0.5 + 0.5 * n[1], 0.5 + 0.5 * n[2]});
    }
    // A photograph: figurine-like grey blobs with a pale shadow on white.
    out.photo = imgx::Image::New(4096, 4096);
    for (int y = 0; y < 4096; ++y) {
      std::uint8_t* row = out.photo.Row(y);
      for (int x = 0; x < 4096; ++x) {
        // Two ellipses: the subject around (2048, 1900) with radii 900 and 1500, and the shadow
        // around (2600, 3500) with radii 1300 and 250. Both stay clear of the image edges, so the
        // white border is unbroken.
        const double dx = (x - 2048) / 900.0, dy = (y - 1900) / 1500.0, sx = (x - 2600) / 1300.0, sy = (y - 3500) / 250.0;
        std::uint8_t v = 252;
        if (sx * sx + sy * sy < 1) v = 205;
        // Tested after the shadow so that the subject covers it where they overlap. The pattern
        // gives values from 60 to 149.
        if (dx * dx + dy * dy < 1) v = static_cast<std::uint8_t>(60 + (x * 7 + y * 3) % 90);
        row[4 * x] = v;
        row[4 * x + 1] = v;
        // Blue is halved for everything but the white, so a shadow pixel becomes 205, 205, 102
        // while the background stays at 252 in all three channels.
        row[4 * x + 2] = static_cast<std::uint8_t>(v > 240 ? v : v / 2);
        row[4 * x + 3] = 255;
      }
    }
    std::fprintf(stderr, "paint_bench: figurine %zu faces (%zu after decimation), %zu bytes of GLB, %zu welded vertices\n",
                 out.full.faces.size(), out.cut.faces.size(), out.glb.size(), out.weights.size());
    return out;
  }();
  return f;
}

// ---- kernels ----

void BM_DepthSheet(benchmark::State& state) {
  const Fixture& f = fixture();
  // A nonzero argument picks the full mesh, zero the decimated one; the sheet for the sample count
  // below is picked the same way.
  const Mesh& m = state.range(0) ? f.full : f.cut;
  for (auto _ : state) benchmark::DoNotOptimize(DepthSheet(m.vertices, m.faces, kCell));
  const double samples = sheetSamples(m, state.range(0) ? f.sheet_full : f.sheet_cut);
  state.counters["samples"] = samples;
  // The value is for one pass; this flag makes the library multiply it by the iterations and
  // divide by the time.
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["faces"] = static_cast<double>(m.faces.size());
}

void BM_Bake(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool full = state.range(0) != 0;
  const Mesh& m = full ? f.full : f.cut;
  const Sheet& sheet = full ? f.sheet_full : f.sheet_cut;
  // The stored painting fits the cut mesh's sheet, so the full mesh gets its own, made before the
  // timed loop.
  const imgx::Image painted = full ? paintSheet(sheet, kPaintW, kPaintH) : f.painted;
  for (auto _ : state) benchmark::DoNotOptimize(Bake(m.vertices, m.faces, painted, 2048, sheet));
  state.counters["faces"] = static_cast<double>(m.faces.size());
}

void BM_Diffuse120(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<double> weights = f.weights;
  if (state.range(0) == 0) weights.assign(weights.size(), 0.3);  // every vertex open: the worst case
  std::int64_t moving = 0;
  // Counts the vertices below full confidence: with the fixture's weights those at 0.5 or less,
  // with the argument 0 all of them.
  for (double w : weights) moving += w < 0.999;
  for (auto _ : state) benchmark::DoNotOptimize(diffuse(f.welded_faces, f.colors, weights, 120));
  state.counters["vertices"] = static_cast<double>(weights.size());
  state.counters["open"] = static_cast<double>(moving);
}

void BM_Bleed(benchmark::State& state) {
  const Fixture& f = fixture();
  // Brought to the painting's size before timing, so the loop measures the bleed alone.
  const Mask mask = resizeNearest(f.sheet_cut.mask, kPaintW, kPaintH);
  for (auto _ : state) benchmark::DoNotOptimize(bleed(f.painted, mask));
  state.SetItemsProcessed(state.iterations() * kPaintW * kPaintH);
}

// Takes the same painting and mask as BM_Bleed, so the two times compare directly.
void BM_BledReference(benchmark::State& state) {
  const Fixture& f = fixture();
  const Mask mask = resizeNearest(f.sheet_cut.mask, kPaintW, kPaintH);
  for (auto _ : state) benchmark::DoNotOptimize(bledReference(f.painted, mask));
  state.SetItemsProcessed(state.iterations() * kPaintW * kPaintH);
}

void BM_FloodBorders(benchmark::State& state) {
  const Fixture& f = fixture();
  const imgx::Image& img = f.photo;
  for (auto _ : state) {
    // The index counts pixels, hence the factor 4 into the RGBA bytes. The darkest channel
    // decides: the background passes with 252, while the shadow fails with 102 and stops the
    // flood.
    benchmark::DoNotOptimize(floodBorders(img.width, img.height, [&](std::int64_t i) {
      const std::uint8_t* p = img.pix.data() + 4 * i;
      return std::min({p[0], p[1], p[2]}) >= 233;
    }));
  }
  state.SetItemsProcessed(state.iterations() * img.width * img.height);
}

void BM_ObjectMask(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ObjectMask(f.photo, 22));
  state.SetItemsProcessed(state.iterations() * f.photo.width * f.photo.height);
}

void BM_UniformBgMask(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(UniformBgMask(f.photo, 30));
  state.SetItemsProcessed(state.iterations() * f.photo.width * f.photo.height);
}

// ---- the job's stages, alone, on the job's own inputs ----

void BM_StageReadGLB(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ReadGLB(std::span(reinterpret_cast<const std::uint8_t*>(f.glb.data()), f.glb.size())));
}

void BM_StageDecimate(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Decimate(f.full.vertices, f.full.faces, jobs::kMaxRetextureFaces));
}

void BM_StageEncodeDepthPNG(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(imgx::EncodePNG(f.sheet_cut.img));
}

void BM_StageDecodePainting(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(imgx::Decode(f.painted_png));
}

void BM_StageWriteGLB(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t size = 0;
  for (auto _ : state) {
    auto glb = WriteGLB(f.baked);
    size = glb.size();
    benchmark::DoNotOptimize(glb);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_StageFrontThumb(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(FrontThumb(f.painted, f.sheet_cut));
}

// ---- the whole job ----

void BM_RunRetexture(benchmark::State& state) {
  const Fixture& f = fixture();
  testing::FakeComfy fake;
  // Instant answers: the paintings are made beforehand.
  fake.SetProducer([&f](const json::Json& graph, const std::map<std::string, std::string>&) {
    testing::FakeComfy::Produced p;
    p.files["9"] = graph.contains("30") ? f.painted_png : f.first_png;
    return std::optional(p);
  });
  jobs::RetextureParams params;
  params.input = "/api/worker/files/1";
  params.model = "sdxl_base.safetensors";
  params.prompt = "painted tin soldier";
  params.style = "classic";
  params.seed = 1;
  const std::vector<std::string> controlnets = {"controlnet_union_sdxl.safetensors"};

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::pair<int, Clock::time_point>> marks;
  const jobs::Progress progress = [&](int pct, const std::string&) {
    std::lock_guard lock(mu);
    // Keeps the time at which a percentage first appears, so repeated reports of the same value do
    // not move the start of a stage.
    if (marks.empty() || marks.back().first != pct) marks.emplace_back(pct, Clock::now());
  };
  double prepare = 0, bake = 0, thumb = 0, runs = 0;
  for (auto _ : state) {
    // Without this, the lookup below would find the times of the previous run, as it takes the
    // first match.
    marks.clear();
    const auto start = Clock::now();
    auto r = jobs::RunRetexture(Context(), fake.Url(), controlnets, progress, params, f.glb);
    const auto end = Clock::now();
    // Ends the benchmark at the first failed run, before the averages are formed, so no counters
    // come from a partial set of runs.
    if (!r.has_value()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Falls back to the start of the run when a percentage was not reported. The numbers below
    // must follow the job's own reports: without a 92, mesh_ms would count from the start of the
    // run.
    const auto at = [&](int pct) {
      for (const auto& [p, t] : marks) {
        if (p == pct) return t;
      }
      return start;
    };
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The time between 5 and 92 goes into none of the three sums.
    prepare += ms(at(5) - at(2));
    bake += ms(at(97) - at(92));
    thumb += ms(end - at(97));
    runs += 1;
  }
  state.counters["prepare_ms"] = prepare / runs;  // read, decimate, depth sheet, PNG, upload
  state.counters["mesh_ms"] = bake / runs;        // bake, GLB writing, size check
  state.counters["thumb_ms"] = thumb / runs;      // front thumbnail
}

BENCHMARK(BM_DepthSheet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bake)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
// Here the argument chooses the weights, not the mesh: 1 takes the fixture's, 0 leaves all
// vertices open.
BENCHMARK(BM_Diffuse120)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bleed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BledReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodBorders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectMask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformBgMask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageReadGLB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageDecimate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageEncodeDepthPNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageDecodePainting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageWriteGLB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageFrontThumb)->Unit(benchmark::kMillisecond);
// The run count is fixed at 3 instead of being chosen by the library, and CPU time covers all
// threads of the process, not just the calling one.
BENCHMARK(BM_RunRetexture)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace gw::mesh

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Comes before the fixture is built, so a mistyped flag fails at once instead of after the slow
  // setup.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)gw::mesh::fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
