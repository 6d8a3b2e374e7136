// Benchmarks of the mesh kernels on the 1,000,000-face benchmark mesh
// (tools/meshgen). The GLB fixture is generated into the build folder on the
// first run. Each benchmark reports its input bytes or faces per second.
//
//   build/bench/mesh_bench [--benchmark_filter=Decimate]
//   MESH_BENCH_FIXTURE=other.glb build/bench/mesh_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/cpu.h"
#include "mesh/mesh.h"
#include "meshgen.h"

namespace gw::mesh {
namespace {

struct Fixture {
  std::vector<std::uint8_t> glb;
  Mesh mesh;
  Model model;
};

std::vector<std::uint8_t> loadOrGenerate(const char* path) {
  if (std::ifstream in(path, std::ios::binary); in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::fprintf(stderr, "mesh_bench: generating %s\n", path);
  std::vector<std::uint8_t> glb = WriteGLB(meshgen::BenchmarkModel());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
  return glb;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const char* env = std::getenv("MESH_BENCH_FIXTURE");
    out.glb = loadOrGenerate(env && *env ? env : GW_MESH_FIXTURE);
    auto mesh = ReadGLB(out.glb);
    if (!mesh.has_value()) {
      std::fprintf(stderr, "mesh_bench: fixture unreadable: %s\n", mesh.error().message().c_str());
      std::exit(1);
    }
    out.mesh = std::move(*mesh);
    out.model.positions = out.mesh.vertices;
    out.model.faces = out.mesh.faces;
    out.model.normals = VertexNormals(out.mesh.vertices, out.mesh.faces);
    for (const Vec3& n : out.model.normals) {
      out.model.colors.push_back({0.5 + 0.5 * n[0], 0.5 + 0.5 * n[1], 0.5 + 0.5 * n[2]});
    }
    std::fprintf(stderr, "mesh_bench: %zu vertices, %zu faces, %zu bytes\n", out.mesh.vertices.size(),
                 out.mesh.faces.size(), out.glb.size());
    return out;
  }();
  return f;
}

void setFaces(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fixture().mesh.faces.size()));
}

void BM_ReadGLB(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto mesh = ReadGLB(f.glb);
    benchmark::DoNotOptimize(mesh);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.glb.size()));
}

void BM_WriteGLB(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t size = 0;
  for (auto _ : state) {
    auto glb = WriteGLB(f.model);
    size = glb.size();
    benchmark::DoNotOptimize(glb);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same with the baseline x86-64 kernels only, to show what the AVX2 ones save.
void BM_WriteGLBBaseline(benchmark::State& state) {
  const cpu::BaselineOnly baseline;
  BM_WriteGLB(state);
}

void BM_CleanFaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CleanFaces(fixture().mesh.faces));
  setFaces(state);
}

void BM_KeepMainParts(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(KeepMainParts(f.mesh.vertices, f.mesh.faces, 0.02));
  setFaces(state);
}

void BM_StripPlates(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(StripPlates(f.mesh.vertices, f.mesh.faces));
  setFaces(state);
}

void BM_StripSkirt(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(StripSkirt(f.mesh.vertices, f.mesh.faces));
  setFaces(state);
}

void BM_Weld(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Weld(f.mesh.vertices, f.mesh.faces));
  setFaces(state);
}

// The yardstick Weld is judged against: the plain hash-grid pass over the
// same positions, as one would write it first. Each position's key triple at
// Weld's resolution (std::llround of coordinate / size × 200,000) goes into
// an open-addressing table with linear probing, allocated once and cleared
// before each pass; the first position with a key names it, and every
// position gets that name. No bounding box, no faces, no clean-up.
void BM_HashGridPass(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<Vec3>& positions = f.mesh.vertices;
  double lo = positions[0][0], hi = lo;
  for (const Vec3& v : positions) {
    for (double c : v) {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
  }
  const double size = hi - lo;
  struct Slot {
    std::array<long long, 3> key;
    std::int32_t id;
  };
  std::size_t table_size = 1;
  while (table_size < 2 * positions.size()) table_size *= 2;
  std::vector<Slot> table(table_size);
  std::vector<std::int32_t> first(positions.size());
  std::int32_t count = 0;
  for (auto _ : state) {
    std::fill(table.begin(), table.end(), Slot{{0, 0, 0}, -1});
    count = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const Vec3& v = positions[i];
      const std::array<long long, 3> key{std::llround(v[0] / size * 200000), std::llround(v[1] / size * 200000),
                                         std::llround(v[2] / size * 200000)};
      // The three words folded, then spread over the whole word.
      std::uint64_t h = static_cast<std::uint64_t>(key[0]) * 0x9E3779B97F4A7C15ULL ^
                        static_cast<std::uint64_t>(key[1]) * 0xC2B2AE3D27D4EB4FULL ^ static_cast<std::uint64_t>(key[2]);
      h ^= h >> 33;
      h *= 0xff51afd7ed558ccdULL;
      h ^= h >> 33;
      for (h &= table_size - 1;; h = (h + 1) & (table_size - 1)) {
        Slot& s = table[h];
        if (s.id < 0) {
          s = {key, count++};
          first[i] = s.id;
          break;
        }
        if (s.key == key) {
          first[i] = s.id;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(first.data());
  }
  state.counters["keys"] = count;
  setFaces(state);
}

void BM_VertexNormals(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(VertexNormals(f.mesh.vertices, f.mesh.faces));
  setFaces(state);
}

void BM_Decimate(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t faces = 0;
  for (auto _ : state) {
    Mesh out = Decimate(f.mesh.vertices, f.mesh.faces, state.range(0));
    faces = out.faces.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_faces"] = static_cast<double>(faces);
  setFaces(state);
}

void BM_DecimateBaseline(benchmark::State& state) {
  const cpu::BaselineOnly baseline;
  BM_Decimate(state);
}

BENCHMARK(BM_ReadGLB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGLB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGLBBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanFaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepMainParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripPlates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripSkirt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Weld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashGridPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VertexNormals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decimate)->Arg(60000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecimateBaseline)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

// Loads (or generates) the fixture before any timed loop.
void loadFixture() { (void)fixture(); }

}  // namespace gw::mesh

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gw::mesh::loadFixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
