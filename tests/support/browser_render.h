// Renders GLB models with three.js in headless Chromium (tools/node/render.js),
// for the checks that look at a result where people look at it. Host tools
// only: the test binary defines GW_NODE_TOOLS_DIR.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "imgx/imgx.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace gw::testing {

struct BrowserScene {
  std::string glb;   //!< the model's bytes
  json::Json camera;  //!< render.js's camera
};

//! Each scene rendered unlit at side × side; the screenshots in order, or the
//! renderer's complaint.
inline Result<std::vector<imgx::Image>> RenderInBrowser(const TempDir& dir, const std::vector<BrowserScene>& scenes,
                                                        int side, std::chrono::seconds limit) {
  const std::filesystem::path tools = GW_NODE_TOOLS_DIR;
  std::vector<std::string> args = {(tools / "render.js").string(), "--report"};
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const std::string name = "scene_" + std::to_string(i);
    std::ofstream(dir.File(name + ".glb"), std::ios::binary)
        .write(scenes[i].glb.data(), static_cast<std::streamsize>(scenes[i].glb.size()));
    const json::Json scene = {{"model", name + ".glb"}, {"output", name + ".png"}, {"width", side},
                              {"height", side},         {"unlit", true},           {"camera", scenes[i].camera}};
    std::ofstream(dir.File(name + ".json")) << scene.dump();
    args.push_back(dir.File(name + ".json"));
  }
  GW_ASSIGN_OR_RETURN(std::string out, platform::RunOutput(Context().WithTimeout(limit), "node", args));
  if (out.find("\"error\"") != std::string::npos) return Error(out);
  std::vector<imgx::Image> shots;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    std::ifstream in(dir.File("scene_" + std::to_string(i) + ".png"), std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    GW_ASSIGN_OR_RETURN(imgx::Image shot, imgx::Decode(png));
    shots.push_back(std::move(shot));
  }
  return shots;
}

}  // namespace gw::testing
