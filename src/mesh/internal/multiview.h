// The multi-view bake on pictures that are not held in full: the shape
// finishing keeps each view's bled picture as its pyramid and the picture
// it came from, and the bake reads the colours a row or a pixel at a time,
// the same values CameraView would have stored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "imgx/imgx.h"
#include "mesh/internal/bleed.h"
#include "mesh/multiview.h"

namespace gw::mesh::internal {

//! CameraView without `col`: its colours are those of `bled`, which reads
//! the picture given (or `scratch`, its NRGBA copy), so that picture must
//! outlive this. `view.w` is 0 when there is no mask, and then `bled` holds
//! nothing.
struct LazyView {
  ImageView view;
  std::unique_ptr<imgx::Image> scratch;
  Bled bled;
};

LazyView cameraView(std::span<const Vec3> vertices, std::span<const Face> faces, const imgx::Image& picture,
                    double weight, const Mask& mask, const Camera& camera);

//! BakeViews and bakeAssigned with each view's colours given apart
//! (`colours` one per view, in place of the views' `col`).
Model bakeViews(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                std::span<const ViewPicture> colours, std::int64_t tile, int tasks);
Model bakeAssigned(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                   std::span<const ViewPicture> colours, std::span<const std::int32_t> assignment, std::int64_t tile,
                   int tasks);

}  // namespace gw::mesh::internal
