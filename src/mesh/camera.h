// The camera that maps mesh points to picture pixels, and the search for the
// camera from which a mesh's silhouette best overlaps the subject's mask in
// a picture (intersection over union): a coarse grid over viewing angles and
// two distances, a finer grid around the best three, then a local search on
// scale, aspect and offset.
//
// The search is the one place of the mesh module that starts threads: each
// evaluation stage spreads its candidates over `tasks` threads (8 unless the
// caller says otherwise). Every candidate is scored on its own and stored in
// its own slot, and ties are broken by the candidates' order, so the camera
// found is the same, bit for bit, whatever the task count and whatever order
// the tasks finish in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"

namespace gw::mesh {

//! A pinhole or orthographic camera onto a picture.
struct Camera {
  //! Rows: the camera's right axis, its up axis, and the direction from the
  //! look-at point towards the eye, in mesh coordinates.
  Mat3 r{};
  Vec3 c{};          //!< look-at point (the centre of the mesh's box)
  double d = 0;      //!< eye distance from c along row 2 of r; ≤ 0: orthographic
  double s = 0;      //!< scale, picture pixels per mesh unit
  double ax = 0;     //!< extra horizontal scale (pixel aspect), fitted within [0.85, 1.15]
  double tx = 0;     //!< picture column where c lands
  double ty = 0;     //!< picture row where c lands
  double yaw = 0;    //!< degrees r was made from (viewMatrix)
  double pitch = 0;  //!< degrees r was made from (viewMatrix)

  struct Point {
    double x;      //!< picture column
    double y;      //!< picture row (rows grow downwards)
    double depth;  //!< larger is nearer the eye
  };
  //! Where a mesh point lands. Perspective points are scaled by
  //! d / max(d − depth, 0.001), so a point at or behind the eye is drawn
  //! large rather than flipped.
  Point Project(const Vec3& point) const;
  //! The unit direction from the point towards the eye; row 2 of r for an
  //! orthographic camera (or a point at the eye).
  Vec3 Toward(const Vec3& point) const;
};

//! Where to look for a camera, in degrees.
struct FitOpts {
  double yaw = 0;        //!< centre yaw
  double yaw_span = 0;   //!< half-width of the yaw range
  double pitch_min = 0;  //!< pitch range
  double pitch_max = 0;
};

//! Tasks per evaluation stage when the caller does not choose.
inline constexpr int kFitTasks = 8;

//! R = P · Y for a yaw y about the vertical axis and a pitch p:
//! Y = [[cos y, 0, sin y], [0, 1, 0], [−sin y, 0, cos y]],
//! P = [[1, 0, 0], [0, cos p, −sin p], [0, sin p, cos p]]. Yaw 0, pitch 0
//! looks from +Z towards −Z; a positive pitch looks from above; a positive
//! yaw moves the eye towards −X.
Mat3 viewMatrix(double yaw_degrees, double pitch_degrees);

struct CameraFit {
  Camera camera;
  double iou = 0;
};

//! The camera whose silhouette of the mesh best overlaps the mask. Without
//! any true cell in the mask, without vertices, or with options that allow no
//! view (not finite numbers, an empty range), the front orthographic camera
//! (viewMatrix(0, 0), look-at point the box centre — the origin for an empty
//! mesh — scale 1, no offset) with IoU 0. Every face index must be within
//! `vertices`. `tasks` below 1 counts as 1.
CameraFit FitCameraWith(std::span<const Vec3> vertices, std::span<const Face> faces, const FitOpts& opts,
                        const Mask& mask, int tasks = kFitTasks);

struct ShadowFreeFit {
  Camera camera;
  Mask mask;  //!< the mask the camera was fitted to
  double iou = 0;
};

//! FitCameraWith, then, when a picture of the mask's size is given and its
//! cast shadow (withoutShadow) takes away at least half a percent of the
//! mask, a second fit to the shadow-free mask, kept when it scores strictly
//! higher. An empty picture means none.
ShadowFreeFit FitNoShadow(std::span<const Vec3> vertices, std::span<const Face> faces, const imgx::Image& picture,
                          const FitOpts& opts, const Mask& mask, int tasks = kFitTasks);

// ---- pieces of the search ----

//! The mask at fitting resolution.
struct silTarget {
  std::int64_t w = 0;           //!< size of the small raster
  std::int64_t h = 0;
  std::vector<std::uint8_t> b;  //!< w × h cells, 1 for the silhouette
  double k = 0;                 //!< full-mask pixels to target cells: w ÷ the mask's width
  std::int64_t n = 0;           //!< true cells of b
  //! The mask's box in full-mask pixels: min x, min y, max x + 1, max y + 1.
  std::array<double, 4> box{};
};

//! The mask resampled (box filter of its grey picture, cells above 127) so
//! that its larger side is `size` cells and the other
//! max(1, side × size ÷ larger side) (whole division). Nothing for a mask
//! without true cells or a size below 1.
std::optional<silTarget> newSilTarget(const Mask& mask, std::int64_t size);

//! The silhouette of the mesh under the camera at the target's resolution,
//! written into `buffer` (resized to w × h and cleared): a cell is set when
//! its centre lies in some face, with no depth test. Lying in a face means
//! barycentric coordinates all ≥ −1e-9, computed as: each edge function
//! (xa − cx)(yb − cy) − (xb − cx)(ya − cy), with the sign of twice the
//! face's signed area A, at least −1e-9·|A|. Faces with |A| below 1e-12, or
//! whose corners are not finite, draw nothing.
void silRaster(std::span<const Vec3> vertices, std::span<const Face> faces, std::vector<std::uint8_t>& buffer,
               const Camera& camera, const silTarget& target);

//! Cells set in both ÷ max(1, cells set in either).
double silIoU(std::span<const std::uint8_t> raster, const silTarget& target);

//! The camera with s, ax, tx and ty set so that the projected box of the
//! vertices is centred on the target's box, as high as it, and as wide as
//! the aspect range [0.85, 1.15] allows.
Camera boxFit(std::span<const Vec3> vertices, const Camera& camera, const silTarget& target);

//! max(low, min(high, value)); a NaN value gives `high`.
double clampF(double value, double low, double high);

//! At most `limit` vertices spread evenly over the list: the list itself when
//! it is that short, else those at trunc(t) for t = 0, step, 2·step, … with
//! step = count ÷ limit. The span points into `vertices` or into `storage`.
std::span<const Vec3> sample(std::span<const Vec3> vertices, std::size_t limit, std::vector<Vec3>& storage);

//! The coarse grid in evaluation order: pitches from pitch_min in steps of 5
//! up to pitch_max, yaws from yaw − yaw_span in steps of 5 up to
//! yaw + yaw_span but short of a full turn, each at distance 0 then 2.5.
//! Empty when an option is not a finite number.
std::vector<Camera> coarseCameras(const FitOpts& opts, const Vec3& centre);

//! The 405 cameras of the fine grid around one: pitch and yaw offsets from
//! −4 to 4 degrees, each at distances 0, 4, 2.5, 1.8 and 1.4.
std::vector<Camera> fineCameras(const Camera& around, const Vec3& centre);

}  // namespace gw::mesh
