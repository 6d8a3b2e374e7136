// libFuzzer target for the textured-mesh reader and finishing.
//
// Any input: ReadTextured must return a value or an error, never crash or
// read outside the input. What it accepts must be well formed (faces inside
// the vertex list, one texture coordinate per position, finite positions,
// images lying inside the input), compact must keep it so, and
// FinishTextured must either fail with one of its messages or write a GLB
// that reads back with the same face count.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"
#include "mesh/textured.h"

namespace {

using namespace gw::mesh;

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkMesh(const Textured& mesh, std::span<const std::uint8_t> input) {
  GW_FUZZ_CHECK(mesh.uv.size() == mesh.positions.size());
  for (const Face& f : mesh.faces) {
    for (std::int32_t v : f) GW_FUZZ_CHECK(v >= 0 && static_cast<std::size_t>(v) < mesh.positions.size());
  }
  for (const Vec3& p : mesh.positions) GW_FUZZ_CHECK(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
  GW_FUZZ_CHECK(!mesh.texture.empty() && inside(mesh.texture, input));
  GW_FUZZ_CHECK(inside(mesh.mr_texture, input));
}

// A small square mask with a blob in the middle, so that the orientation
// search has something to match.
const Mask& blob() {
  static const Mask mask = [] {
    Mask m = NewMask(32, 32);
    for (std::int64_t y = 6; y < 28; ++y) {
      for (std::int64_t x = 10; x < 22; ++x) m.b[static_cast<std::size_t>(y * 32 + x)] = 1;
    }
    return m;
  }();
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto mesh = ReadTextured(bytes);
  if (!mesh.has_value()) return 0;
  GW_FUZZ_CHECK(!mesh->faces.empty());
  checkMesh(*mesh, bytes);
  const Textured compacted = compact(*mesh);
  checkMesh(compacted, bytes);
  GW_FUZZ_CHECK(compacted.faces.size() == mesh->faces.size());
  GW_FUZZ_CHECK(compacted.positions.size() <= mesh->positions.size());

  // The finishing decodes the images; keep each run short on large inputs.
  if (mesh->faces.size() > 20000) return 0;
  Reference reference;
  reference.mask = blob();
  auto done = FinishTextured(bytes, " fuzz ", reference);
  if (!done.has_value()) {
    const std::string& msg = done.error().message();
    const bool known = msg == "maillage vide" || msg == "maillage dégénéré" || msg == "texture illisible";
    if (!known) std::fprintf(stderr, "FinishTextured: %s\n", msg.c_str());
    GW_FUZZ_CHECK(known);
    return 0;
  }
  auto again = ReadTextured(done->glb);
  GW_FUZZ_CHECK(again.has_value());
  GW_FUZZ_CHECK(static_cast<std::int64_t>(again->faces.size()) == done->info.faces);
  GW_FUZZ_CHECK(static_cast<std::int64_t>(again->positions.size()) == done->info.vertices);
  return 0;
}
