// Writes the benchmark mesh as a GLB file.
//   meshgen OUTPUT.glb
#include <cstdio>
#include <fstream>

#include "meshgen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: meshgen OUTPUT.glb\n");
    return 2;
  }
  const gw::mesh::Model model = gw::meshgen::BenchmarkModel();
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
