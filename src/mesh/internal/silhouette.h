// The kernels of the camera search, shared by the search itself and by its
// benchmarks: the projection split into the part that depends only on a
// camera's rotation, look-at point and distance and the part that places it
// in the picture, the silhouette rasteriser on projected points, and the
// scorer that owns one task's scratch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "mesh/camera.h"
#include "mesh/mesh.h"

namespace gw::mesh::internal {

//! A vertex in the camera's frame: q.x, q.y and the perspective factor f of
//! Camera::Project (1 for an orthographic camera).
struct ViewPoint {
  double x;
  double y;
  double f;
};

//! A vertex in target cells.
struct CellPoint {
  double x;
  double y;
};

//! v limited to [lo, hi], NaN to hi (two instructions: minsd, maxsd).
inline double limitTo(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }
//! floor and ceil of a value already limited to a range of integers, without
//! the library calls the baseline instruction set needs for them.
inline std::int64_t floorOf(double v) {
  const auto t = static_cast<std::int64_t>(v);
  return t - (static_cast<double>(t) > v);
}
inline std::int64_t ceilOf(double v) {
  const auto t = static_cast<std::int64_t>(v);
  return t + (static_cast<double>(t) < v);
}

//! ViewPoints of every vertex under the camera's r, c and d, into `out`
//! (resized).
void viewPoints(std::span<const Vec3> vertices, const Camera& camera, std::vector<ViewPoint>& out);

//! The cells of every view point under the camera's s, ax, tx and ty, scaled
//! by the target's k: exactly Camera::Project's x and y, times k.
void cellPoints(std::span<const ViewPoint> view, const Camera& camera, const silTarget& target,
                std::vector<CellPoint>& out);

//! The columns and rows near one point that a face through it may take.
struct PointCells {
  std::int64_t lo_x, lo_y, hi_x, hi_y;
};

//! The silhouette rasteriser of silRaster on points already in cells: marks
//! (sets to 1) the cells of `out` (w × h, row-major) whose centres some face
//! covers. Cells already set are not tested again, which changes nothing.
//! `scratch` is resized to the number of points and may be reused.
void rasterise(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
               std::uint8_t* out, std::vector<PointCells>& scratch);
//! The same with scratch of its own.
void rasterise(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
               std::uint8_t* out);

//! What rasteriseCounting adds up: the cells it sets that were clear, and
//! those of them where `away` (w × h, 1 where the target is clear) is 1.
struct Tally {
  const std::uint8_t* away = nullptr;
  std::int64_t fresh = 0;
  std::int64_t outside = 0;
};

//! A mesh's faces, in their order, cut into chunks of about equal size,
//! each with the vertices of its faces. Meshes list their faces region by
//! region, so that the rows the later chunks can reach shrink as a
//! silhouette is drawn, and the rows they cannot are finished.
struct FaceChunks {
  std::vector<std::uint32_t> chunk_start;   //!< chunks + 1 positions among the faces
  std::vector<std::uint32_t> corner_start;  //!< chunks + 1 positions in `corners`
  std::vector<std::int32_t> corners;        //!< each chunk's vertices, once each
};
FaceChunks faceChunks(std::size_t vertex_count, std::span<const Face> faces);

//! When a candidate is of no use: true for an IoU bound it cannot beat, and
//! for every lower one.
using Useless = std::function<bool(double)>;

//! What rasteriseCounting may also give up on: at each chunk boundary of
//! `chunks` from `first_chunk` on, the rows that no face still to come can
//! reach are final, and their target cells still clear are lost. With n
//! target cells, m of them lost and o cells outside set, the IoU is at most
//! (n − m) ÷ (n + o); once `useless` holds for that, the rest is not drawn.
struct RowBar {
  const FaceChunks* chunks = nullptr;  //!< of the faces drawn
  const Useless* useless = nullptr;
  std::int64_t target_cells = 0;  //!< n: the cells where `away` is 0
  std::size_t first_chunk = 0;
  std::vector<std::int64_t>* scratch = nullptr;  //!< reused between calls
};

//! rasterise, counting into `tally` as it goes. Once `outside_limit` cells
//! outside the target are set it stops before the next face and returns
//! false: the raster is then only part of the silhouette. So it does when
//! `rows`, if given, finds the candidate of no use.
bool rasteriseCounting(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
                       std::uint8_t* out, std::vector<PointCells>& scratch, Tally& tally, std::int64_t outside_limit,
                       const RowBar* rows = nullptr);

//! No limit on the cells outside the target.
inline constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
//! The score of a candidate given up on: below every IoU.
inline constexpr double kCut = -1;

//! The fewest cells outside the target from which a candidate is of no use,
//! `useless` holding for the largest IoU it could still reach: with n target
//! cells, both ≤ n and either = n + outside, so the IoU is at most
//! n ÷ (n + outside), and that rounded quotient only falls as outside grows.
//! `useless` must hold for every value below one it holds for. kNoLimit when
//! even `cells` outside cells leave the candidate of use.
template <class Useless>
std::int64_t outsideLimit(std::int64_t n, std::int64_t cells, Useless useless) {
  const auto bound = [n](std::int64_t outside) {
    return static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(1, n + outside));
  };
  if (!useless(bound(cells))) return kNoLimit;
  if (useless(bound(0))) return 0;
  std::int64_t lo = 0, hi = cells;  // useless at hi, not at lo
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (useless(bound(mid)) ? hi : lo) = mid;
  }
  return hi;
}

//! The positions that sample() takes, in order.
std::vector<std::int32_t> sampleIndices(std::size_t count, std::size_t limit);

//! boxFit on view points: the points at `indices` as Project would place them
//! with s = 1, ax = 1, tx = ty = 0, the camera fitted to the box.
Camera boxFitView(std::span<const ViewPoint> view, std::span<const std::int32_t> indices, const Camera& camera,
                  const silTarget& target);

//! One task's evaluation of candidates, with its own scratch sized once, so
//! that no candidate allocates.
class SilhouetteScorer {
 public:
  //! The mesh, the target and the sampled positions must outlive the scorer.
  SilhouetteScorer(std::span<const Vec3> vertices, std::span<const Face> faces, const silTarget& target,
                   std::span<const std::int32_t> sampled);
  //! The same with the faces' chunks (faceChunks of these faces, which must
  //! outlive the scorer too), which let a candidate be given up on by the
  //! target cells it can no longer reach as well.
  SilhouetteScorer(std::span<const Vec3> vertices, std::span<const Face> faces, const FaceChunks& chunks,
                   const silTarget& target, std::span<const std::int32_t> sampled);

  //! A candidate as the search evaluates it: box-fitted on the sampled
  //! vertices, then the whole mesh drawn and compared with the target. Its
  //! IoU is kCut when `outside_limit` cells outside the target were drawn,
  //! or, given `useless` and chunks, once it is sure to be of no use.
  CameraFit evaluate(const Camera& camera, std::int64_t outside_limit = kNoLimit, const Useless* useless = nullptr);

  //! The IoU of the camera as it is (no box fit), or kCut as for evaluate.
  //! The frame of the last camera is kept, so cameras that differ only in
  //! s, ax, tx and ty (the local search) project without rotating the mesh
  //! again.
  double score(const Camera& camera, std::int64_t outside_limit = kNoLimit, const Useless* useless = nullptr);

  //! The target's cells, and how many are set.
  std::int64_t cells() const { return static_cast<std::int64_t>(raster_.size()); }
  std::int64_t targetCells() const { return target_n_; }

 private:
  void frame(const Camera& camera);
  double draw(const Camera& camera, std::int64_t outside_limit, const Useless* useless);

  std::span<const Vec3> vertices_;
  std::span<const Face> faces_;
  const FaceChunks* chunks_ = nullptr;
  std::vector<std::int64_t> row_scratch_;
  const silTarget& target_;
  std::span<const std::int32_t> sampled_;
  std::vector<ViewPoint> view_;
  std::vector<CellPoint> cells_;
  std::vector<PointCells> point_cells_;
  std::vector<std::uint8_t> raster_;
  std::vector<std::uint8_t> away_;  // 1 where the target is clear
  std::int64_t target_n_ = 0;
  bool framed_ = false;
  Mat3 frame_r_{};
  Vec3 frame_c_{};
  double frame_d_ = 0;
};

}  // namespace gw::mesh::internal
