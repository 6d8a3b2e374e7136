// Benchmarks of the camera search, the orientation search and the
// multi-view bake on the generated figurine of 60,000 faces, normalised as
// the shape pipeline hands it over, with a 2048 × 2048 subject mask drawn
// through a known camera.
//
//   build/bench/camera_bench [--benchmark_filter=Fit]
//
// BM_Candidate is one candidate of the search (box fit on the sampled
// vertices, projection and silhouette of the whole mesh at 256 × 256, IoU);
// BM_Projection and BM_Raster are its two main parts measured alone.
// BM_FitCameraWith runs the whole search with 1, 2 and 8 tasks in real time
// and reports the grid candidates per second and the process CPU time per
// fit (std::clock).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

#include "camera_fixture.h"
#include "mesh/camera.h"
#include "mesh/internal/silhouette.h"
#include "mesh/multiview.h"
#include "mesh/orient.h"

namespace gw::mesh {
namespace {

using namespace ::gw::mesh::testing;

constexpr std::int64_t kFaces = 60000;
constexpr std::int64_t kMaskSide = 2048;
const FitOpts kOpts{0, 90, -5, 45};

struct Fixture {
  Mesh mesh;
  Camera truth;
  Mask mask;  // 2048 × 2048
  silTarget target;
  std::vector<std::int32_t> sampled;
  std::vector<Camera> grid;  // the coarse grid, to walk through
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    x.mesh = Figurine(kFaces);
    x.truth = Placed(x.mesh, 20, 15, 2.5, {600, 120, 1450, 1930});
    x.mask = SilhouetteMask(x.mesh, x.truth, kMaskSide, kMaskSide);
    x.target = *newSilTarget(x.mask, 256);
    x.sampled = internal::sampleIndices(x.mesh.vertices.size(), 20000);
    x.grid = coarseCameras(kOpts, Centre(x.mesh));
    std::fprintf(stderr, "figurine: %zu faces, %zu vertices; mask %lld cells set\n", x.mesh.faces.size(),
                 x.mesh.vertices.size(), static_cast<long long>(count(x.mask)));
    return x;
  }();
  return f;
}

void BM_Projection(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<internal::ViewPoint> view;
  std::vector<internal::CellPoint> cells;
  std::size_t i = 0;
  for (auto _ : state) {
    Camera c = f.grid[i++ % f.grid.size()];
    c.s = 100, c.ax = 1, c.tx = 128, c.ty = 128;
    internal::viewPoints(f.mesh.vertices, c, view);
    internal::cellPoints(view, c, f.target, cells);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Projection)->Unit(benchmark::kMicrosecond);

void BM_Raster(benchmark::State& state) {
  const Fixture& f = fixture();
  // The silhouettes of box-fitted cameras of the grid, projected beforehand.
  std::vector<std::vector<internal::CellPoint>> projected;
  internal::SilhouetteScorer scorer(f.mesh.vertices, f.mesh.faces, f.target, f.sampled);
  for (std::size_t i = 0; i < f.grid.size(); i += 37) {
    const Camera c = scorer.evaluate(f.grid[i]).camera;
    std::vector<internal::ViewPoint> view;
    projected.emplace_back();
    internal::viewPoints(f.mesh.vertices, c, view);
    internal::cellPoints(view, c, f.target, projected.back());
  }
  std::vector<std::uint8_t> raster(static_cast<std::size_t>(f.target.w * f.target.h));
  std::vector<internal::PointCells> scratch;  // reused, as each task of the search reuses its own
  std::size_t i = 0;
  for (auto _ : state) {
    std::fill(raster.begin(), raster.end(), std::uint8_t{0});
    internal::rasterise(projected[i++ % projected.size()], f.mesh.faces, f.target.w, f.target.h, raster.data(),
                        scratch);
    benchmark::DoNotOptimize(raster.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Raster)->Unit(benchmark::kMicrosecond);

void BM_Candidate(benchmark::State& state) {
  const Fixture& f = fixture();
  internal::SilhouetteScorer scorer(f.mesh.vertices, f.mesh.faces, f.target, f.sampled);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(scorer.evaluate(f.grid[(i++ * 37) % f.grid.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Candidate)->Unit(benchmark::kMicrosecond);

// The public silRaster: projection, raster and its own scratch per call.
void BM_SilRaster(benchmark::State& state) {
  const Fixture& f = fixture();
  internal::SilhouetteScorer scorer(f.mesh.vertices, f.mesh.faces, f.target, f.sampled);
  const Camera c = scorer.evaluate(f.grid[400]).camera;
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    silRaster(f.mesh.vertices, f.mesh.faces, buffer, c, f.target);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_SilRaster)->Unit(benchmark::kMicrosecond);

void BM_FitCameraWith(benchmark::State& state) {
  const Fixture& f = fixture();
  const int tasks = static_cast<int>(state.range(0));
  double cpu = 0, iou = 0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    const CameraFit fit = FitCameraWith(f.mesh.vertices, f.mesh.faces, kOpts, f.mask, tasks);
    cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    iou = fit.iou;
    benchmark::DoNotOptimize(fit);
  }
  // The coarse grid and the three fine grids; the local search adds a few
  // dozen to a few hundred sequential trials on top.
  const double candidates = static_cast<double>(f.grid.size() + 3 * 405);
  state.counters["grid_candidates/s"] =
      benchmark::Counter(candidates * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_fit"] = cpu / static_cast<double>(state.iterations());
  state.counters["iou"] = iou;
}
BENCHMARK(BM_FitCameraWith)->ArgName("tasks")->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindOrientation(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(FindOrientation(f.mesh.vertices, f.mask));
}
BENCHMARK(BM_FindOrientation)->Unit(benchmark::kMillisecond);

// Five 1024 × 1024 pictures of the figurine from around it, with their
// views prepared (the reference first).
const std::vector<ImageView>& views() {
  static const std::vector<ImageView> v = [] {
    const Fixture& f = fixture();
    std::vector<ImageView> out;
    const double yaws[] = {20, -60, 80, 150, -140};
    for (const double yaw : yaws) {
      const Camera c = Placed(f.mesh, yaw, 15, yaw == 20 ? 2.5 : 0, {300, 60, 724, 964});
      const Shot shot = Render(f.mesh, c, 1024, 1024, Bands);
      out.push_back(CameraView(f.mesh.vertices, f.mesh.faces, shot.picture, out.empty() ? 1 : 0.9, shot.mask, c));
    }
    return out;
  }();
  return v;
}

void BM_CameraView(benchmark::State& state) {
  const Fixture& f = fixture();
  const Shot shot = Render(f.mesh, f.truth, kMaskSide, kMaskSide, Bands);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CameraView(f.mesh.vertices, f.mesh.faces, shot.picture, 1, shot.mask, f.truth));
  }
}
BENCHMARK(BM_CameraView)->Unit(benchmark::kMillisecond);

void BM_BakeViews(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::span<const ImageView> some(views().data(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BakeViews(f.mesh.vertices, f.mesh.faces, some, 1024));
}
BENCHMARK(BM_BakeViews)->ArgName("views")->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::mesh

BENCHMARK_MAIN();
