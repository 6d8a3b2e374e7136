// Helpers for the tests of the job runners that drive the ComfyUI fake:
// small pictures, scripted outcomes, and recorders of progress and uploads.
// Header only: it needs gw_jobs and gw_imgx, which the support library does
// not link.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "imgx/imgx.h"
#include "jobs/comfy_jobs.h"
#include "support/fake_comfy.h"
#include "support/temp_dir.h"

namespace gw::testing::comfyjobs {

//! A picture filled by `pixel(x, y)` → {r, g, b, a}.
template <class F>
imgx::Image Picture(int w, int h, F pixel) {
  imgx::Image img = imgx::Image::New(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<std::uint8_t, 4> p = pixel(x, y);
      std::copy(p.begin(), p.end(), img.Row(y) + 4 * x);
    }
  }
  return img;
}

inline std::string SolidPng(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return imgx::EncodePNG(Picture(w, h, [&](int, int) { return std::array<std::uint8_t, 4>{r, g, b, 255}; }));
}

//! Outputs naming one file of node `node`.
inline std::string OutputOf(const std::string& node, const std::string& filename) {
  return json::Dump(json::OrderedJson{
      {node, {{"images", json::OrderedJson::array({{{"filename", filename}, {"subfolder", "gavrik"}, {"type", "output"}}})}}}});
}

//! A finished graph whose node `node` produced `filename`.
inline FakeComfy::Outcome Produced(const std::string& node, const std::string& filename) {
  FakeComfy::Outcome o;
  o.outputs = OutputOf(node, filename);
  return o;
}

//! A graph that fails in its sampler.
inline FakeComfy::Outcome Failed(const std::string& exception) {
  FakeComfy::Outcome o;
  o.status_str = "error";
  o.messages = json::Dump(json::OrderedJson::array(
      {json::OrderedJson::array({"execution_error", {{"node_type", "KSampler"}, {"exception_message", exception}}})}));
  return o;
}

//! The graphs the fake received, in order.
inline std::vector<json::Json> Graphs(const FakeComfy& fake) {
  std::vector<json::Json> out;
  for (const auto& body : fake.Prompts()) {
    auto parsed = json::Parse(body);
    out.push_back(parsed.has_value() ? (*parsed)["prompt"] : json::Json());
  }
  return out;
}

//! Progress reports, recorded from any task.
struct ProgressLog {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> seen;
  jobs::Progress Callback() {
    return [this](int pct, const std::string& step) {
      std::lock_guard lock(mu);
      seen.emplace_back(pct, step);
    };
  }
  std::vector<std::pair<int, std::string>> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

//! Uploads kept in memory; the upload numbered `fail_at` (from 1) fails.
struct FakeUploads {
  std::mutex mu;
  std::vector<jobs::ResultFile> files;
  int fail_at = 0;
  jobs::UploadFn Callback() {
    return [this](const Context&, jobs::ResultFile file) -> Result<std::int64_t> {
      std::lock_guard lock(mu);
      if (static_cast<int>(files.size()) + 1 == fail_at) return Error("envoi au site refusé : HTTP 500 ");
      files.push_back(std::move(file));
      return static_cast<std::int64_t>(100 + files.size());
    };
  }
};

// ---- painted sheets ----

//! Paints a sheet of width × height from the uploaded depth sheet.
using SheetPaint = std::function<imgx::Image(int width, int height, const imgx::Image& depth)>;

//! The depth sheet at the asked size, its covered (non-black) pixels
//! coloured by their depth and position, the background left black.
inline imgx::Image DepthTint(int width, int height, const imgx::Image& depth) {
  imgx::Image out = imgx::Resize(depth, width, height);
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* row = out.Row(y);
    for (int x = 0; x < out.width; ++x) {
      std::uint8_t* p = row + 4 * x;
      if (p[0] == 0) continue;
      p[1] = static_cast<std::uint8_t>(x * 255 / std::max(1, out.width - 1));
      p[2] = static_cast<std::uint8_t>(y * 255 / std::max(1, out.height - 1));
      p[3] = 255;
    }
  }
  return out;
}

//! The size a paint graph asks for: the detail pass's enlargement ("31"),
//! else the empty latent ("5"); {0, 0} for other graphs.
inline std::pair<int, int> AskedSize(const json::Json& graph) {
  for (const char* node : {"31", "5"}) {
    if (!graph.contains(node)) continue;
    const json::Json& in = graph[node]["inputs"];
    if (in.contains("width") && in.contains("height")) return {in["width"].get<int>(), in["height"].get<int>()};
  }
  return {0, 0};
}

//! A ComfyUI producer for the retexture graphs: node "9" of a paint or
//! detail graph yields a PNG sheet of the asked size, painted by `paint`
//! over the depth sheet that node "20" loads. Other graphs are left to the
//! scripted outcomes.
inline FakeComfy::Producer SheetPainter(SheetPaint paint = DepthTint) {
  return [paint = std::move(paint)](const json::Json& graph, const std::map<std::string, std::string>& uploads)
             -> std::optional<FakeComfy::Produced> {
    const auto [width, height] = AskedSize(graph);
    if (width <= 0 || height <= 0 || !graph.contains("20")) return std::nullopt;
    std::string name = graph["20"]["inputs"]["image"].get<std::string>();
    name = name.substr(name.rfind('/') + 1);
    auto it = uploads.find(name);
    if (it == uploads.end()) return std::nullopt;
    auto depth = imgx::Decode(it->second);
    if (!depth.has_value()) return std::nullopt;
    FakeComfy::Produced out;
    out.files["9"] = imgx::EncodePNG(paint(width, height, *depth));
    return out;
  };
}

}  // namespace gw::testing::comfyjobs
