// What the GLB writer makes must pass the Khronos glTF validator (a Node
// program installed by scripts/setup in tools/node).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "support/temp_dir.h"
#include "glb_fixture.h"

namespace gw::mesh {
namespace {

using ::testing::HasSubstr;
using namespace ::gw::mesh::testing;

// The Khronos glTF validator, run on every kind of file the writer makes.
TEST(WriteGLB, PassesTheKhronosValidator) {
  const std::filesystem::path tools = GW_NODE_TOOLS_DIR;
  ASSERT_TRUE(std::filesystem::exists(tools / "node_modules" / "gltf-validator"))
      << "the glTF validator is missing from " << (tools / "node_modules").string()
      << ": run scripts/setup (it runs npm ci in tools/node)";

  gw::testing::TempDir dir;
  Model awkward = octahedron();
  awkward.name = "a<b>&c \"quoted\"";
  const struct {
    const char* file;
    Model model;
  } cases[] = {
      {"untextured.glb", octahedron()},
      {"textured.glb", textured(false)},
      {"textured_mr.glb", textured(true)},
      {"awkward_name.glb", awkward},
  };
  std::string command = "node '" + (tools / "validate.js").string() + "'";
  for (const auto& c : cases) {
    const Bytes file = WriteGLB(c.model);
    std::ofstream(dir.File(c.file), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    command += " '" + dir.File(c.file) + "'";
  }
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << "cannot run node";
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  for (const auto& c : cases) {
    EXPECT_THAT(output, HasSubstr(dir.File(c.file) + ": 0 errors")) << output;
  }
}

}  // namespace
}  // namespace gw::mesh
