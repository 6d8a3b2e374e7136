// libFuzzer target for the GLB reader and the writer's round trip.
//
// Any input: parseGLB, readAccessor on the accessors and ReadGLB must return
// a value or an error, never crash or read outside the input (AddressSanitizer
// watches every byte). When ReadGLB accepts the input, its mesh must be
// well formed, WriteGLB followed by ReadGLB must give back the same faces and
// the positions as 32-bit floats, and the clean-up tools must keep every
// index inside their vertex lists.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_check.h"
#include "mesh/internal/glb.h"
#include "mesh/mesh.h"

namespace {

using namespace gw::mesh;

void checkIndices(std::span<const Face> faces, std::size_t vertex_count) {
  for (const Face& f : faces) {
    for (std::int32_t v : f) GW_FUZZ_CHECK(v >= 0 && static_cast<std::size_t>(v) < vertex_count);
  }
}

void exerciseAccessors(std::span<const std::uint8_t> data) {
  internal::gltfDoc doc;
  auto bin = internal::parseGLB(data, doc);
  if (!bin.has_value()) return;
  GW_FUZZ_CHECK(bin->empty() || (bin->data() >= data.data() && bin->data() + bin->size() <= data.data() + data.size()));
  const std::int64_t accessors = static_cast<std::int64_t>(doc.accessors.size());
  for (std::int64_t index = -1; index <= accessors && index < 16; ++index) {
    auto values = internal::readAccessor(*bin, index, doc);
    if (!values.has_value()) continue;
    const auto& acc = doc.accessors[static_cast<std::size_t>(index)];
    GW_FUZZ_CHECK(values->values.size() ==
                  static_cast<std::size_t>(acc.count) * static_cast<std::size_t>(values->components));
    for (std::size_t at = 0; at + 3 <= values->values.size(); at += 3) {
      if (auto face = internal::faceAt(values->values, at, 8)) checkIndices(std::span(&*face, 1), 8);
    }
  }
}

void roundTrip(const Mesh& mesh) {
  Model model;
  model.positions = mesh.vertices;
  model.faces = mesh.faces;
  model.normals = VertexNormals(mesh.vertices, mesh.faces);
  model.colors.assign(mesh.vertices.size(), Vec3{0.5, 0.25, 1});
  model.name = "fuzz<&>";
  auto again = ReadGLB(WriteGLB(model));
  GW_FUZZ_CHECK(again.has_value());
  GW_FUZZ_CHECK(again->faces == mesh.faces);
  GW_FUZZ_CHECK(again->vertices.size() == mesh.vertices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    for (int a = 0; a < 3; ++a) {
      GW_FUZZ_CHECK(again->vertices[i][a] == static_cast<double>(static_cast<float>(mesh.vertices[i][a])));
    }
  }
}

void cleanUp(const Mesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  checkIndices(CleanFaces(mesh.faces), n);
  checkIndices(StripPlates(mesh.vertices, mesh.faces), n);
  checkIndices(StripSkirt(mesh.vertices, mesh.faces), n);
  const Mesh parts = KeepMainParts(mesh.vertices, mesh.faces, 0.02);
  checkIndices(parts.faces, parts.vertices.size());
  const Mesh welded = Weld(mesh.vertices, mesh.faces);
  checkIndices(welded.faces, welded.vertices.size());
  const Mesh decimated = Decimate(mesh.vertices, mesh.faces, static_cast<std::int64_t>(mesh.faces.size() / 2));
  checkIndices(decimated.faces, decimated.vertices.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  exerciseAccessors(bytes);
  auto mesh = ReadGLB(bytes);
  if (!mesh.has_value()) return 0;
  GW_FUZZ_CHECK(!mesh->vertices.empty() && !mesh->faces.empty());
  GW_FUZZ_CHECK(mesh->vertices.size() <= 4'000'000 && mesh->faces.size() <= 4'000'000);
  checkIndices(mesh->faces, mesh->vertices.size());
  for (const Vec3& v : mesh->vertices) GW_FUZZ_CHECK(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]));
  roundTrip(*mesh);
  // The clean-up tools are linear; keep each run short on large inputs.
  if (mesh->faces.size() <= 20000) cleanUp(*mesh);
  return 0;
}
