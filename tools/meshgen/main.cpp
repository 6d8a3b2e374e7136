// Writes a generated mesh as a GLB file: the benchmark mesh, a figurine of
// about FACES faces, a raw generated shape of exactly FACES faces (a quarter
// turn away from facing front), or a textured figurine of about FACES faces
// with a SIDE × SIDE base-colour and metallic-roughness texture.
//   meshgen OUTPUT.glb
//   meshgen --figurine FACES OUTPUT.glb
//   meshgen --raw FACES OUTPUT.glb
//   meshgen --textured FACES SIDE OUTPUT.glb
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "mesh/orient.h"
#include "meshgen.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: meshgen OUTPUT.glb | meshgen --figurine FACES OUTPUT.glb | meshgen --raw FACES OUTPUT.glb |\n"
               "       meshgen --textured FACES SIDE OUTPUT.glb\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  gw::mesh::Model model;
  const char* path = nullptr;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 2) {
    model = gw::meshgen::BenchmarkModel();
    path = argv[1];
  } else if (argc == 4 && mode == "--figurine") {
    model = gw::meshgen::FigurineModel(std::atoll(argv[2]));
    path = argv[3];
  } else if (argc == 4 && mode == "--raw") {
    if (std::atoll(argv[2]) < 4000) return usage();
    model = gw::meshgen::RawShapeModel(std::atoll(argv[2]), gw::mesh::quarterTurn(1));
    path = argv[3];
  } else if (argc == 5 && mode == "--textured") {
    const int side = std::atoi(argv[3]);
    if (side < 1 || side > 16384) return usage();
    model = gw::meshgen::TexturedModel(std::atoll(argv[2]), side, true, gw::mesh::quarterTurn(1));
    path = argv[4];
  } else {
    return usage();
  }
  const std::vector<std::uint8_t> glb = gw::mesh::WriteGLB(model);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "meshgen: cannot write %s\n", path);
    return 1;
  }
  std::printf("%s: %zu vertices, %zu faces, %zu bytes\n", path, model.positions.size(), model.faces.size(), glb.size());
  return 0;
}
