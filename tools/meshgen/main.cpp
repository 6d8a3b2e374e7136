// Writes the benchmark mesh, or a figurine of about FACES faces, as a GLB file.
//   meshgen OUTPUT.glb
//   meshgen --figurine FACES OUTPUT.glb
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <fstream>

#include "meshgen.h"

int main(int argc, char** argv) {
  const bool figurine = argc == 4 && std::string_view(argv[1]) == "--figurine";
  if (argc != 2 && !figurine) {
    std::fprintf(stderr, "usage: meshgen OUTPUT.glb | meshgen --figurine FACES OUTPUT.glb\n");
    return 2;
  }
  if (figurine) argv[1] = argv[3];
  const gw::mesh::Model model =
      figurine ? gw::meshgen::FigurineModel(std::atoll(argv[2])) : gw::meshgen::BenchmarkModel();
  const std::vector<std::uint8_t> glb = gw::mesh::WriteGLB(model);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "meshgen: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu vertices, %zu faces, %zu bytes\n", argv[1], model.positions.size(), model.faces.size(),
              glb.size());
  return 0;
}
