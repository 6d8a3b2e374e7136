// From a generated or supplied shape GLB and the job's reference picture to
// the finished result: cleaned, reduced to the face budget, turned to face
// like the picture, standing in the standard box and coloured with an atlas
// of the reference and any side pictures the caller offers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mesh/camera.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"
#include "mesh/multiview.h"

namespace gw::mesh {

//! The shape read and cleaned: CleanFaces, StripPlates, KeepMainParts (0.02).
//! A GLB without triangles is not an error: it gives an empty mesh.
Result<Mesh> prepare(std::span<const std::uint8_t> glb);

//! How well a shape can match the mask: FindOrientation's score of the
//! prepared shape, or -1 when it does not read or has no face left.
double ShapeFit(std::span<const std::uint8_t> glb, const Mask& mask);

//! Where to look for the camera of a picture of the named side ("front",
//! "back", "left", "right", "top"; any other text is an unknown side).
FitOpts SideFit(std::string_view side);

//! Fits a mask against the finished mesh: FitCameraWith for the given range.
using FitFunc = std::function<CameraFit(const Mask& mask, const FitOpts& opts)>;
//! Offers side pictures once the reference camera is known.
using ViewProvider = std::function<std::vector<ViewSource>(const FitFunc& fit, const Camera& reference)>;

struct Finished {
  std::vector<std::uint8_t> glb;
  MeshInfo info;
};

//! The finished GLB and its report. Fails with the GLB reader's messages
//! unchanged (also "le GLB ne contient aucun maillage" for a file without
//! triangles), or with "maillage vide" when the clean-up leaves no face:
//! a result without geometry is never written. Side pictures fitting worse
//! than 0.7 are dropped. An empty provider means no side pictures.
Result<Finished> FinishViews(std::span<const std::uint8_t> glb, std::int64_t faces, std::string_view name,
                             const Reference& reference, const ViewProvider& provider);

//! FinishViews' body.
Result<Finished> finish(std::span<const std::uint8_t> glb, std::int64_t faces, std::string_view name,
                        const Reference& reference, const ViewProvider& provider);

}  // namespace gw::mesh
