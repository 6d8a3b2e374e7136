// libFuzzer target for what the painting code reads from outside: a mesh
// (GLB, as a user uploads it) and a picture (PNG or JPEG, as ComfyUI or a
// user sends it).
//
// Input: a 4-byte little-endian length L, then L bytes of GLB, then the
// picture's bytes. Whatever the bytes, the masks of the picture, the depth
// sheet of the mesh, the bake of the picture onto it and the thumbnail must
// come back without a crash or a read outside a buffer (AddressSanitizer
// watches every byte), with every face index inside the baked model's
// vertex list.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "imgx/imgx.h"
#include "mesh/color.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"
#include "mesh/paint.h"

namespace {

using namespace gw::mesh;

void masks(const gw::imgx::Image& picture) {
  // Large pictures are valid but slow; the kernels are linear.
  if (static_cast<std::int64_t>(picture.width) * picture.height > 1 << 20) return;
  const auto [alpha, meaningful] = AlphaMask(picture);
  (void)meaningful;
  const Mask object = ObjectMask(picture, 22);
  GW_FUZZ_CHECK(object.w == picture.width && object.h == picture.height);
  const auto [uniform, ok] = UniformBgMask(picture, 30);
  GW_FUZZ_CHECK(!ok || (uniform.w == picture.width && uniform.h == picture.height));
  (void)softMask(picture, object);
  (void)withoutShadow(picture, object);
  (void)bledReference(picture, alpha);
  (void)PrepareReference(picture, object, 64);
}

void paint(const Mesh& mesh, const gw::imgx::Image& picture) {
  if (mesh.faces.size() > 2000) return;
  const Sheet sheet = DepthSheet(mesh.vertices, mesh.faces, 24);
  const Model model = Bake(mesh.vertices, mesh.faces, picture, 64, sheet);
  GW_FUZZ_CHECK(model.faces.size() == mesh.faces.size());
  for (const Face& f : model.faces) {
    for (std::int32_t v : f) GW_FUZZ_CHECK(v >= 0 && static_cast<std::size_t>(v) < model.positions.size());
  }
  GW_FUZZ_CHECK(model.uv.size() == model.positions.size() && model.colors.size() == model.positions.size());
  GW_FUZZ_CHECK(!FrontThumb(picture, sheet).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t glb_size =
      std::min<std::size_t>(size - 4, std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 |
                                          std::size_t{data[3]} << 24);
  const std::span<const std::uint8_t> glb(data + 4, glb_size);
  const std::string_view picture_bytes(reinterpret_cast<const char*>(data + 4 + glb_size), size - 4 - glb_size);
  auto picture = gw::imgx::Decode(picture_bytes);
  if (!picture.has_value()) return 0;
  masks(*picture);
  auto mesh = ReadGLB(glb);
  if (mesh.has_value()) paint(*mesh, *picture);
  return 0;
}
