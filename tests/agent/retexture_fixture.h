// The retexture jobs' fixture: an agent online with the hub and site fakes
// and a ComfyUI fake whose paintings follow the depth sheet like a
// consistent painter's would.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "agent/agent.h"
#include "core/json.h"
#include "imgx/imgx.h"
#include "mesh/mesh.h"
#include "mesh/paint.h"
#include "meshgen.h"
#include "platform/platform.h"
#include "online_agent.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::agent::retexture_testing {


using gw::testing::FakeComfy;
using gw::testing::FakeSite;
using gw::testing::IsOk;
using gw::testing::TempDir;
using json::Json;
using namespace std::chrono_literals;

inline constexpr const char* kCheckpoint = "sdxl_base.safetensors";
inline constexpr const char* kControlNet = "controlnet_union_sdxl.safetensors";
inline constexpr int kCell = 512;

inline std::string bytesOf(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
inline std::span<const std::uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- a painter that paints what a consistent model would ----

// The colour of a surface point: smooth bands along each axis, never dark,
// so the painting's background (black) tells the silhouette.
inline std::array<std::uint8_t, 3> surfaceColour(const mesh::Vec3& p) {
  const auto band = [](double v) { return static_cast<std::uint8_t>(40 + std::lround(215 * (0.5 + 0.5 * std::sin(v)))); };
  return {band(7 * p[0] + 1), band(5 * p[1] + 2), band(7 * p[2] + 3)};
}

// Every view of the sheet painted with the colours of the surface it shows,
// at width × height: the same object in all six views, as a painter
// following the depth sheet would give it. Pixel (x, y) samples the point
// (x, y) of the sheet's projection scaled to the painting.
inline imgx::Image paintConsistently(const mesh::Mesh& m, const mesh::Sheet& sheet, int width, int height) {
  imgx::Image img = imgx::Image::New(width, height);
  for (std::size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  std::vector<double> depth(static_cast<std::size_t>(width) * height, -std::numeric_limits<double>::infinity());
  const double k = static_cast<double>(width) / (3.0 * static_cast<double>(sheet.cell));
  for (int view = 0; view < 6; ++view) {
    const mesh::SheetView& sv = sheet.views[view];
    const int cx0 = width * (view % 3) / 3, cx1 = width * (view % 3 + 1) / 3;
    const int cy0 = height * (view / 3) / 2, cy1 = height * (view / 3 + 1) / 2;
    for (const mesh::Face& f : m.faces) {
      double x[3], y[3], d[3];
      for (int c = 0; c < 3; ++c) {
        const auto v = static_cast<std::size_t>(f[c]);
        x[c] = sv.px[v] * k;
        y[c] = sv.py[v] * k;
        d[c] = mesh::Dot(sv.d, m.vertices[v]);
      }
      const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
      if (std::abs(area) < 1e-12) continue;
      const int bx0 = std::max(cx0, static_cast<int>(std::floor(std::min({x[0], x[1], x[2]}))));
      const int bx1 = std::min(cx1 - 1, static_cast<int>(std::ceil(std::max({x[0], x[1], x[2]}))));
      const int by0 = std::max(cy0, static_cast<int>(std::floor(std::min({y[0], y[1], y[2]}))));
      const int by1 = std::min(cy1 - 1, static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))));
      for (int py = by0; py <= by1; ++py) {
        for (int px = bx0; px <= bx1; ++px) {
          const double b0 = ((x[1] - px) * (y[2] - py) - (x[2] - px) * (y[1] - py)) / area;
          const double b1 = ((x[2] - px) * (y[0] - py) - (x[0] - px) * (y[2] - py)) / area;
          const double b2 = 1 - b0 - b1;
          if (b0 < -1e-9 || b1 < -1e-9 || b2 < -1e-9) continue;
          const double z = b0 * d[0] + b1 * d[1] + b2 * d[2];
          double& slot = depth[static_cast<std::size_t>(py) * width + px];
          if (z <= slot) continue;
          slot = z;
          mesh::Vec3 p{};
          for (int a = 0; a < 3; ++a) {
            p[a] = b0 * m.vertices[static_cast<std::size_t>(f[0])][a] + b1 * m.vertices[static_cast<std::size_t>(f[1])][a] +
                   b2 * m.vertices[static_cast<std::size_t>(f[2])][a];
          }
          const auto rgb = surfaceColour(p);
          std::copy(rgb.begin(), rgb.end(), img.Row(py) + 4 * px);
        }
      }
    }
  }
  return img;
}

// ---- the fixture ----

class RetextureJobs : public OnlineAgent {
 protected:
  void SetUp() override {
    StartOnline(
        std::string(R"("exposed": {"retexture": true, "textures": true}, "sdxl_models": [")") + kCheckpoint + R"("])",
        [] {
          detect::Report r;
          r.capabilities = {Available("textures", {kCheckpoint}), Available("retexture", {kControlNet})};
          return r;
        });
  }

  // Paints sheets for `m` consistently; keeps the last painting made.
  void PaintFor(const mesh::Mesh& m) {
    auto sheet = std::make_shared<mesh::Sheet>(mesh::DepthSheet(m.vertices, m.faces, kCell));
    comfy_.SetProducer(gw::testing::comfyjobs::SheetPainter([this, m, sheet](int w, int h, const imgx::Image&) {
      imgx::Image painted = paintConsistently(m, *sheet, w, h);
      std::lock_guard lock(mu_);
      last_painting_ = painted;
      return painted;
    }));
  }

  std::map<std::string, std::string> UploadedParts(std::size_t index) const {
    std::map<std::string, std::string> parts;
    const auto uploads = site_.Uploads();
    for (const auto& p : uploads.at(index).parts) parts[p.name] = p.data;
    return parts;
  }

  std::mutex mu_;
  imgx::Image last_painting_;
};

inline mesh::Mesh figurine(std::int64_t faces) {
  const mesh::Model model = meshgen::FigurineModel(faces);
  return {model.positions, model.faces};
}

inline std::string glbOf(const mesh::Mesh& m) {
  mesh::Model out;
  out.positions = m.vertices;
  out.faces = m.faces;
  out.normals = mesh::VertexNormals(m.vertices, m.faces);
  out.colors.assign(m.vertices.size(), mesh::Vec3{0.8, 0.8, 0.8});
  return bytesOf(mesh::WriteGLB(out));
}

inline std::string jobParams(const std::string& input = "/api/worker/files/30") {
  return Json{{"input", input}, {"name", " figurine "}, {"model", kCheckpoint}, {"prompt", "painted tin soldier"},
              {"style", "cartoon"}, {"seed", 77}}
      .dump();
}

}  // namespace gw::agent::retexture_testing
