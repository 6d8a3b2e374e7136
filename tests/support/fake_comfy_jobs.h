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
#include <mutex>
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

}  // namespace gw::testing::comfyjobs
