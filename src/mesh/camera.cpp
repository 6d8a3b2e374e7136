// Camera fitting by silhouette overlap, in the manner of analysis-by-synthesis
// pose search: render the mesh's silhouette from each candidate view, score
// it by intersection over union with the subject's mask, and refine the best
// views on a finer grid and then by coordinate descent on the picture
// placement (Lensch, Heidrich and Seidel, "Automated texture registration
// and stitching for real world models", 2000, use the same silhouette
// measure; their optimiser is replaced by a fixed grid so that the result is
// reproducible).
//
// Results are exact, not merely repeatable: each candidate is computed alone
// from the same inputs, in 64-bit floats evaluated as written (the module is
// built with -ffp-contract=off), and only its position in the candidate list
// decides between equal scores (stable sort; a later result replaces the
// best only when strictly better). How candidates are spread over tasks
// therefore never shows in the camera.
//
// Most candidates are not drawn to the end. A candidate's IoU can never
// exceed (n − the mask cells it can no longer reach) ÷ (n + the cells it has
// drawn outside the mask), n the mask's cells, so once that bound says it
// cannot reach the best three of the coarse grid, beat the best of the fine
// grid, or gain enough in the local search, it is given up on. The mask
// cells out of reach are those still clear in rows that no face left to
// draw can touch; meshes list their faces region by region, so such rows
// appear part-way through. The bars are always scores some candidate
// really reached, and a candidate is given up on only when it would have
// lost in any case (ties included), so which ones are, and in what order
// the tasks take them, changes the work but never the camera.
#include "mesh/camera.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "mesh/internal/geom.h"
#include "mesh/internal/parallel.h"
#include "mesh/internal/silhouette.h"

namespace gw::mesh {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kTargetSize = 256;  // cells on the target's larger side
constexpr std::size_t kBoxSample = 20000;  // vertices a box fit projects
constexpr double kCoarseStep = 5;          // degrees
constexpr double kCoarseDistances[] = {0, 2.5};
constexpr double kFineDistances[] = {0, 4, 2.5, 1.8, 1.4};
constexpr int kFineReach = 4;  // degrees either side, in steps of 1
constexpr int kTopCandidates = 3;
constexpr int kLocalRounds = 80;
constexpr double kLocalStepEnd = 0.12;  // steps 1, 0.5, 0.25 and 0.125 are tried
constexpr double kLocalGain = 0.000001;
constexpr double kAxMin = 0.85, kAxMax = 1.15;

// The middle of [a, b] without overflowing when both are huge; equal to
// (a + b) / 2 whenever that sum is finite.
double middle(double a, double b) {
  const double sum = a + b;
  return std::isfinite(sum) ? sum / 2 : a / 2 + b / 2;
}

// The centre of the vertices' box; the origin for an empty list, whose box
// is inverted (+∞ to −∞) and has no middle.
Vec3 boxCentre(std::span<const Vec3> vertices) {
  if (vertices.empty()) return {0, 0, 0};
  const internal::Box box = internal::bounds(vertices);
  return {middle(box.min[0], box.max[0]), middle(box.min[1], box.max[1]), middle(box.min[2], box.max[2])};
}

// The camera of a fit that found nothing to fit: orthographic, from the
// front, scale 1, the look-at point at the origin of the picture.
Camera frontCamera(const Vec3& centre) {
  Camera c;
  c.r = viewMatrix(0, 0);
  c.c = centre;
  c.d = 0;
  c.s = 1;
  c.ax = 1;
  return c;
}

Camera gridCamera(double yaw, double pitch, double distance, const Vec3& centre) {
  Camera c;
  c.r = viewMatrix(yaw, pitch);
  c.c = centre;
  c.d = distance;
  c.yaw = yaw;
  c.pitch = pitch;
  return c;
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  }
  return m;
}

// Which candidates of the coarse grid can matter: only the best three go on,
// so a candidate whose IoU is sure to fall strictly below three others' is
// given up on (kCut). One of equal IoU is still drawn, since the grid's
// order decides between them. Whatever the tasks have scored so far, the
// three best of the grid are always drawn in full.
class TopThree {
 public:
  bool useless(double bound) const { return bound < third_.load(std::memory_order_relaxed); }
  void scored(double iou) {
    if (!(iou > third_.load(std::memory_order_relaxed))) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (!(iou > top_[2])) return;
    top_[2] = iou;
    std::sort(top_.begin(), top_.end(), std::greater<>());
    third_.store(top_[2], std::memory_order_relaxed);
  }

 private:
  std::mutex lock_;
  std::array<double, 3> top_{-kInf, -kInf, -kInf};  // guarded by lock_
  std::atomic<double> third_{-kInf};
};

// Which candidates of the fine grid can matter: the walk takes the first of
// the highest IoU, and only above the coarse best. A candidate sure to score
// at most the coarse best, or strictly below one already scored, is neither.
class BeatBest {
 public:
  explicit BeatBest(double floor) : floor_(floor) {}
  bool useless(double bound) const { return bound <= floor_ || bound < best_.load(std::memory_order_relaxed); }
  void scored(double iou) {
    double now = best_.load(std::memory_order_relaxed);
    while (iou > now && !best_.compare_exchange_weak(now, iou, std::memory_order_relaxed)) {
    }
  }

 private:
  double floor_;
  std::atomic<double> best_{-kInf};
};

// The cameras, those that look likely to score well first: a thousand of
// the vertices, box-fitted as a candidate is, splatted onto blocks of 8 × 8
// target cells and compared with the blocks the target touches. Only the
// order of work follows from it (good scores found early let more of the
// others be given up on sooner), never a result.
std::vector<std::size_t> likelyFirst(std::span<const Camera> cameras, std::span<const Vec3> vertices,
                                     const silTarget& target) {
  constexpr std::int64_t kBlock = 8;
  constexpr std::size_t kProbe = 1000;
  std::vector<std::size_t> order(cameras.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (static_cast<std::int64_t>(target.b.size()) != target.w * target.h) return order;
  const std::int64_t bw = (target.w + kBlock - 1) / kBlock, bh = (target.h + kBlock - 1) / kBlock;
  std::vector<std::uint8_t> wanted(static_cast<std::size_t>(bw * bh), 0);
  for (std::int64_t y = 0; y < target.h; ++y) {
    for (std::int64_t x = 0; x < target.w; ++x) {
      if (target.b[static_cast<std::size_t>(y * target.w + x)] != 0) {
        wanted[static_cast<std::size_t>((y / kBlock) * bw + x / kBlock)] = 1;
      }
    }
  }
  std::int64_t wanted_n = 0;
  for (const std::uint8_t b : wanted) wanted_n += b;
  const std::vector<std::int32_t> at = internal::sampleIndices(vertices.size(), kProbe);
  std::vector<Vec3> probe(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) probe[i] = vertices[static_cast<std::size_t>(at[i])];
  std::vector<std::int32_t> all(probe.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int32_t>(i);
  std::vector<internal::ViewPoint> view;
  std::vector<std::uint32_t> hit(wanted.size(), 0);  // the camera that last hit each block, plus one
  std::vector<double> guess(cameras.size());
  for (std::size_t j = 0; j < cameras.size(); ++j) {
    internal::viewPoints(probe, cameras[j], view);
    const Camera c = internal::boxFitView(view, all, cameras[j], target);
    const auto stamp = static_cast<std::uint32_t>(j + 1);
    std::int64_t both = 0, outside = 0;
    for (const internal::ViewPoint& v : view) {
      const double x = (c.ax * c.s * v.x * v.f + c.tx) * target.k, y = (c.ty - v.f * v.y * c.s) * target.k;
      if (!(x >= 0 && y >= 0 && x < static_cast<double>(target.w) && y < static_cast<double>(target.h))) {
        ++outside;  // off the target: count each such point
        continue;
      }
      const std::size_t b = static_cast<std::size_t>((static_cast<std::int64_t>(y) / kBlock) * bw +
                                                     static_cast<std::int64_t>(x) / kBlock);
      if (hit[b] == stamp) continue;
      hit[b] = stamp;
      if (wanted[b] != 0) {
        ++both;
      } else {
        ++outside;
      }
    }
    guess[j] = static_cast<double>(both) / static_cast<double>(std::max<std::int64_t>(1, wanted_n + outside));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return guess[a] > guess[b]; });
  return order;
}

// Every camera scored by one scorer per task; result j belongs to camera j
// whichever task computed it, and the cameras likely to score well are
// taken first. A camera the stage's `judge` finds useless part-way through
// is left with IoU kCut; which ones are depends on timing, the candidates
// that matter never.
template <class Judge>
std::vector<CameraFit> evaluateAll(std::span<const Camera> cameras, std::span<const Vec3> vertices,
                                   std::span<const Face> faces, const internal::FaceChunks& chunks,
                                   const silTarget& target, std::span<const std::int32_t> sampled, int tasks,
                                   Judge& judge) {
  const std::vector<std::size_t> order = likelyFirst(cameras, vertices, target);
  std::vector<CameraFit> results(cameras.size());
  const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(tasks), cameras.size()));
  // Each task takes the next camera not yet taken: with candidates given up
  // on part-way, their costs differ too much for a fixed share each.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> crashed{false};
  internal::parallel(
      n,
      [&](int) {
        internal::SilhouetteScorer scorer(vertices, faces, chunks, target, sampled);
        const internal::Useless useless = [&](double bound) { return judge.useless(bound); };
        for (;;) {
          const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
          if (at >= order.size()) return;
          const std::size_t j = order[at];
          // After a sibling's crash the whole stage is lost: stop early.
          if (crashed.load(std::memory_order_relaxed)) return;
          const std::int64_t limit = internal::outsideLimit(scorer.targetCells(), scorer.cells(),
                                                            [&](double bound) { return judge.useless(bound); });
          results[j] = scorer.evaluate(cameras[j], limit, &useless);
          if (results[j].iou != internal::kCut) judge.scored(results[j].iou);
        }
      },
      &crashed);
  return results;
}

// One trial of the local search from the camera: scale, aspect, then the
// two offsets, up (e = +1) for trials 0–3 and down for 4–7.
Camera trialCamera(const Camera& from, int trial, double t, double box_w) {
  const double e = trial < 4 ? 1.0 : -1.0;
  const double g = 1 + 0.01 * e * t;
  const double h = 0.005 * e * t * box_w;
  Camera c = from;
  switch (trial % 4) {
    case 0: c.s = c.s * g; break;
    case 1: c.ax = clampF(c.ax * g, kAxMin, kAxMax); break;
    case 2: c.tx = c.tx + h; break;
    default: c.ty = c.ty + h; break;
  }
  return c;
}

// Coordinate descent on the picture placement: each trial starts from the
// best camera so far and is taken when it beats it by more than 1e-6; the
// step halves after a round that takes nothing.
//
// The trials of a round are scored a batch at a time, one per task, all
// from the best camera as the batch starts; walking the batch in order,
// the first trial taken ends it, and the trials after it are scored again
// from the new best in the next batch. Each trial is thus scored from the
// camera the one-by-one walk would start it from, and the result does not
// depend on the number of tasks.
CameraFit localSearch(CameraFit best, std::span<internal::SilhouetteScorer> scorers, const silTarget& target) {
  constexpr int kTrials = 8;
  const double box_w = target.box[2] - target.box[0];
  const int tasks = static_cast<int>(scorers.size());
  double t = 1;
  for (int round = 0; round < kLocalRounds && t > kLocalStepEnd; ++round) {
    bool accepted = false;
    int pos = 0;
    while (pos < kTrials) {
      const int batch = std::min(tasks, kTrials - pos);
      std::array<Camera, kTrials> cams;
      std::array<double, kTrials> scores{};
      std::array<bool, kTrials> drawn{};
      for (int k = pos; k < pos + batch; ++k) {
        cams[k] = trialCamera(best.camera, k, t, box_w);
        // A trial that changes nothing (the aspect at its limit) would draw
        // the best camera again and score exactly its score: not taken.
        const Camera& b = best.camera;
        drawn[k] = !(cams[k].s == b.s && cams[k].ax == b.ax && cams[k].tx == b.tx && cams[k].ty == b.ty);
      }
      // A trial sure to gain no more than kLocalGain is not drawn in full.
      const double from = best.iou;
      const internal::Useless useless = [from](double bound) { return !(bound - from > kLocalGain); };
      const std::int64_t limit = internal::outsideLimit(scorers[0].targetCells(), scorers[0].cells(), useless);
      std::atomic<bool> crashed{false};
      internal::parallel(
          batch,
          [&](int task) {
            const int k = pos + task;
            if (drawn[k]) scores[k] = scorers[static_cast<std::size_t>(task)].score(cams[k], limit, &useless);
          },
          &crashed);
      int next = pos + batch;
      for (int k = pos; k < pos + batch; ++k) {
        if (drawn[k] && scores[k] != internal::kCut && scores[k] - best.iou > kLocalGain) {
          best = {cams[k], scores[k]};
          accepted = true;
          next = k + 1;
          break;
        }
      }
      pos = next;
    }
    if (!accepted) t /= 2;
  }
  return best;
}

// The same camera from the grids: equal angles and distance give the same
// rotation, look-at point and result.
struct GridKey {
  std::uint64_t yaw, pitch, d;
  bool operator==(const GridKey&) const = default;
};
struct GridKeyHash {
  std::size_t operator()(const GridKey& k) const {
    return static_cast<std::size_t>(internal::mix64(k.yaw ^ internal::mix64(k.pitch ^ internal::mix64(k.d))));
  }
};
GridKey gridKey(const Camera& c) {
  return {std::bit_cast<std::uint64_t>(c.yaw), std::bit_cast<std::uint64_t>(c.pitch), std::bit_cast<std::uint64_t>(c.d)};
}

}  // namespace

// ---- the camera ----

Mat3 viewMatrix(double yaw_degrees, double pitch_degrees) {
  const double y = yaw_degrees * std::numbers::pi / 180;
  const double p = pitch_degrees * std::numbers::pi / 180;
  const double sy = std::sin(y), cy = std::cos(y), sp = std::sin(p), cp = std::cos(p);
  const Mat3 yaw = {{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  const Mat3 pitch = {{{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}}};
  return multiply(pitch, yaw);
}

Camera::Point Camera::Project(const Vec3& point) const {
  const Vec3 q = Apply(r, Sub(point, c));
  const double f = d > 0 ? d / std::max(d - q[2], 0.001) : 1;
  return {ax * s * q[0] * f + tx, ty - f * q[1] * s, q[2]};
}

Vec3 Camera::Toward(const Vec3& point) const {
  if (d > 0) {
    const Vec3 v = Sub(Add(c, Scale(r[2], d)), point);
    const double len = Len(v);
    if (len > 1e-12) return {v[0] / len, v[1] / len, v[2] / len};
  }
  return r[2];
}

// ---- pieces of the search ----

double clampF(double value, double low, double high) { return std::max(low, std::min(high, value)); }

std::optional<silTarget> newSilTarget(const Mask& mask, std::int64_t size) {
  if (mask.Empty() || size < 1 || static_cast<std::int64_t>(mask.b.size()) != mask.w * mask.h) return std::nullopt;
  const MaskBox box = BBox(mask);
  if (box.max_x < 0) return std::nullopt;
  // Whole-number sizes: size ÷ larger × side in floating point can fall just
  // short of an integer (255.99… for a side of 256 cells), which truncation
  // would turn into one cell less.
  const std::int64_t larger = std::max(mask.w, mask.h);
  const std::int64_t w = std::max<std::int64_t>(1, mask.w * size / larger);
  const std::int64_t h = std::max<std::int64_t>(1, mask.h * size / larger);
  const imgx::Image small = imgx::Resize(Gray(mask), static_cast<int>(w), static_cast<int>(h));
  if (small.Empty()) return std::nullopt;  // a mask beyond any picture's size
  silTarget t;
  t.w = w;
  t.h = h;
  t.b.resize(static_cast<std::size_t>(w * h));
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = small.Row(static_cast<int>(y));
    for (std::int64_t x = 0; x < w; ++x) {
      const std::uint8_t on = row[4 * x] > 127 ? 1 : 0;
      t.b[static_cast<std::size_t>(y * w + x)] = on;
      t.n += on;
    }
  }
  t.k = static_cast<double>(w) / static_cast<double>(mask.w);
  t.box = {static_cast<double>(box.min_x), static_cast<double>(box.min_y), static_cast<double>(box.max_x + 1),
           static_cast<double>(box.max_y + 1)};
  return t;
}

void silRaster(std::span<const Vec3> vertices, std::span<const Face> faces, std::vector<std::uint8_t>& buffer,
               const Camera& camera, const silTarget& target) {
  buffer.assign(static_cast<std::size_t>(target.w * target.h), 0);
  std::vector<internal::ViewPoint> view;
  std::vector<internal::CellPoint> cells;
  internal::viewPoints(vertices, camera, view);
  internal::cellPoints(view, camera, target, cells);
  internal::rasterise(cells, faces, target.w, target.h, buffer.data());
}

double silIoU(std::span<const std::uint8_t> raster, const silTarget& target) {
  const std::size_t n = std::min(raster.size(), target.b.size());
  std::int64_t both = 0, either = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool a = raster[i] != 0, b = target.b[i] != 0;
    both += a && b;
    either += a || b;
  }
  for (std::size_t i = n; i < target.b.size(); ++i) either += target.b[i] != 0;
  return static_cast<double>(both) / static_cast<double>(std::max<std::int64_t>(1, either));
}

Camera boxFit(std::span<const Vec3> vertices, const Camera& camera, const silTarget& target) {
  std::vector<internal::ViewPoint> view;
  internal::viewPoints(vertices, camera, view);
  std::vector<std::int32_t> all(vertices.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int32_t>(i);
  return internal::boxFitView(view, all, camera, target);
}

std::span<const Vec3> sample(std::span<const Vec3> vertices, std::size_t limit, std::vector<Vec3>& storage) {
  if (vertices.size() <= limit) return vertices;
  const std::vector<std::int32_t> at = internal::sampleIndices(vertices.size(), limit);
  storage.resize(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) storage[i] = vertices[static_cast<std::size_t>(at[i])];
  return storage;
}

std::vector<Camera> coarseCameras(const FitOpts& opts, const Vec3& centre) {
  std::vector<Camera> out;
  if (!std::isfinite(opts.yaw) || !std::isfinite(opts.yaw_span) || !std::isfinite(opts.pitch_min) ||
      !std::isfinite(opts.pitch_max)) {
    return out;
  }
  // Steps are counted, not accumulated, so every angle is start + 5·i. A
  // range wider than a full turn stops short of closing the circle, in
  // pitch as in yaw: -180 … 175 for a yaw span of 180, never 180 again.
  const double yaw_start = opts.yaw - opts.yaw_span;
  const double yaw_end = opts.yaw + opts.yaw_span + 1e-9;
  for (int pi = 0;; ++pi) {
    const double p = opts.pitch_min + kCoarseStep * pi;
    if (!(p <= opts.pitch_max + 1e-9) || !(p < opts.pitch_min + 360 - 1e-9)) break;
    for (int yi = 0;; ++yi) {
      const double y = yaw_start + kCoarseStep * yi;
      if (!(y <= yaw_end) || !(y < yaw_start + 360 - 1e-9)) break;
      for (const double distance : kCoarseDistances) out.push_back(gridCamera(y, p, distance, centre));
    }
  }
  return out;
}

std::vector<Camera> fineCameras(const Camera& around, const Vec3& centre) {
  std::vector<Camera> out;
  out.reserve((2 * kFineReach + 1) * (2 * kFineReach + 1) * std::size(kFineDistances));
  for (int dp = -kFineReach; dp <= kFineReach; ++dp) {
    for (int dy = -kFineReach; dy <= kFineReach; ++dy) {
      for (const double distance : kFineDistances) {
        out.push_back(gridCamera(around.yaw + dy, around.pitch + dp, distance, centre));
      }
    }
  }
  return out;
}

// ---- the search ----

CameraFit FitCameraWith(std::span<const Vec3> vertices, std::span<const Face> faces, const FitOpts& opts,
                        const Mask& mask, int tasks) {
  tasks = std::max(1, tasks);
  const Vec3 centre = boxCentre(vertices);
  const CameraFit nothing{frontCamera(centre), 0};
  if (vertices.empty()) return nothing;
  const std::optional<silTarget> target = newSilTarget(mask, kTargetSize);
  if (!target) return nothing;
  const std::vector<Camera> coarse = coarseCameras(opts, centre);
  if (coarse.empty()) return nothing;
  const std::vector<std::int32_t> sampled = internal::sampleIndices(vertices.size(), kBoxSample);
  const internal::FaceChunks chunks = internal::faceChunks(vertices.size(), faces);

  // Coarse grid, best first; equal scores keep the grid's order.
  TopThree top_three;
  const std::vector<CameraFit> coarse_results =
      evaluateAll(coarse, vertices, faces, chunks, *target, sampled, tasks, top_three);
  std::vector<CameraFit> ranked = coarse_results;
  std::stable_sort(ranked.begin(), ranked.end(), [](const CameraFit& a, const CameraFit& b) { return a.iou > b.iou; });
  CameraFit best = ranked.front();

  // Fine grid around the best few, walked in order. Neighbouring grids
  // overlap, and each holds the coarse cameras of its centre: a camera met
  // before is not evaluated again (it would give the same result, bit for
  // bit), only its result reused.
  std::vector<CameraFit> known_results = coarse_results;  // then the fresh ones
  std::unordered_map<GridKey, std::size_t, GridKeyHash> known;  // camera -> its result
  for (std::size_t i = 0; i < coarse.size(); ++i) known.emplace(gridKey(coarse[i]), i);
  std::vector<Camera> fresh;
  std::vector<std::size_t> fine_at;  // fine camera -> its result
  for (std::size_t i = 0; i < std::min<std::size_t>(kTopCandidates, ranked.size()); ++i) {
    for (const Camera& c : fineCameras(ranked[i].camera, centre)) {
      const auto [at, added] = known.emplace(gridKey(c), known_results.size() + fresh.size());
      if (added) fresh.push_back(c);
      fine_at.push_back(at->second);
    }
  }
  BeatBest beat_best(best.iou);
  const std::vector<CameraFit> fresh_results =
      evaluateAll(fresh, vertices, faces, chunks, *target, sampled, tasks, beat_best);
  known_results.insert(known_results.end(), fresh_results.begin(), fresh_results.end());
  // Results given up on (kCut, below every IoU) are sure to have lost
  // against the best here: coarse ones scored below the third best, fine
  // ones at most the coarse best or below another fine result.
  for (const std::size_t at : fine_at) {
    if (known_results[at].iou > best.iou) best = known_results[at];
  }

  std::vector<internal::SilhouetteScorer> scorers;
  scorers.reserve(static_cast<std::size_t>(tasks));
  for (int i = 0; i < tasks; ++i) scorers.emplace_back(vertices, faces, chunks, *target, sampled);
  return localSearch(best, scorers, *target);
}

ShadowFreeFit FitNoShadow(std::span<const Vec3> vertices, std::span<const Face> faces, const imgx::Image& picture,
                          const FitOpts& opts, const Mask& mask, int tasks) {
  // Whether the shadow-free mask is fitted too does not depend on the first
  // fit, so the two fits run at once, each filling the other's waits.
  Mask shadowless;
  bool second_due = false;
  if (!picture.Empty() && picture.width == mask.w && picture.height == mask.h) {
    shadowless = withoutShadow(picture, mask);
    const std::int64_t a = count(mask), b = count(shadowless);
    // At least half a percent of the mask must have been shadow.
    second_due = b > 0 && a - b >= std::max<std::int64_t>(1, a / 200);
  }
  CameraFit first, second;
  if (second_due) {
    internal::parallel(2, [&](int i) {
      if (i == 0) {
        first = FitCameraWith(vertices, faces, opts, mask, tasks);
      } else {
        second = FitCameraWith(vertices, faces, opts, shadowless, tasks);
      }
    });
    if (second.iou > first.iou) return {second.camera, std::move(shadowless), second.iou};
  } else {
    first = FitCameraWith(vertices, faces, opts, mask, tasks);
  }
  return {first.camera, mask, first.iou};
}

// ---- kernels ----

namespace internal {

void viewPoints(std::span<const Vec3> vertices, const Camera& camera, std::vector<ViewPoint>& out) {
  out.resize(vertices.size());
  const Mat3& r = camera.r;
  const double d = camera.d;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const Vec3 q = Apply(r, Sub(vertices[i], camera.c));
    const double f = d > 0 ? d / std::max(d - q[2], 0.001) : 1;
    out[i] = {q[0], q[1], f};
  }
}

namespace {

// Two cell centres side by side, tested at once: GCC and Clang map these
// vectors to SSE2 registers, and each lane goes through exactly the
// operations of the scalar test.
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

// Edge function k of the cell centre (px, py) for a face whose corners are
// taken in the order that makes twice its area positive: the numerator of
// the barycentric coordinate of the corner opposite edge k. A face of
// negative area is tested with two corners exchanged, which negates each
// edge function exactly (a − b and b − a round to opposite values) and only
// permutes them: the same test as multiplying by the sign of the area.
struct EdgeTest {
  double limit;  // −1e-9 × |twice the area|
  bool inside(const CellPoint& p0, const CellPoint& p1, const CellPoint& p2, double px, double py) const {
    const double d0x = p0.x - px, d1x = p1.x - px, d2x = p2.x - px;
    const double d0y = p0.y - py, d1y = p1.y - py, d2y = p2.y - py;
    const double e0 = d1x * d2y - d2x * d1y;
    const double e1 = d2x * d0y - d0x * d2y;
    const double e2 = d0x * d1y - d1x * d0y;
    return (e0 >= limit) & (e1 >= limit) & (e2 >= limit);
  }
  PairMask inside(const CellPoint& p0, const CellPoint& p1, const CellPoint& p2, Pair px, Pair py) const {
    const Pair d0x = p0.x - px, d1x = p1.x - px, d2x = p2.x - px;
    const Pair d0y = p0.y - py, d1y = p1.y - py, d2y = p2.y - py;
    const Pair e0 = d1x * d2y - d2x * d1y;
    const Pair e1 = d2x * d0y - d0x * d2y;
    const Pair e2 = d0x * d1y - d1x * d0y;
    return (e0 >= limit) & (e1 >= limit) & (e2 >= limit);
  }
};

std::uint8_t lane(PairMask m, int k) { return static_cast<std::uint8_t>(m[k] & 1); }

// Sets cell `at` when `bit` is 1. Counting, it also adds up the cells it
// sets that were clear, and those of them outside the target.
template <bool kCount>
inline void mark(std::uint8_t* out, std::int64_t at, std::uint8_t bit, Tally& tally) {
  if constexpr (kCount) {
    const auto now = static_cast<std::uint8_t>(bit & ~out[at] & 1);
    out[at] |= now;
    tally.fresh += now;
    tally.outside += now & tally.away[at];
  } else {
    out[at] |= bit;
  }
}

// Tests the cells [i0, i1] × [j0, j1] (within the target), two at a time
// along each row; pairs already marked are not tested again. Wide faces
// visit only the cells near their span on each row: edge k's function at
// (x, py) is a·x + c(py), inside meaning a·x + c ≥ 0, and for a face under
// 4096 cells across no centre more than 0.035 / |a| beyond where the edge
// crosses the row is taken (see rasterise); one cell more covers the
// rounding of that crossing.
template <bool kCount>
void drawBox(const CellPoint& p0, const CellPoint& p1, const CellPoint& p2, const EdgeTest& test, bool bounded,
             std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1, std::int64_t w, std::uint8_t* out,
             Tally& tally) {
  const bool spans = bounded && i1 - i0 >= 4;
  const double wide = static_cast<double>(w);
  const CellPoint* ends[3][2] = {{&p1, &p2}, {&p2, &p0}, {&p0, &p1}};
  for (std::int64_t j = j0; j <= j1; ++j) {
    const double py = static_cast<double>(j) + 0.5;
    std::uint8_t* row = out + j * w;
    std::int64_t lo = i0, hi = i1;
    if (spans) {
      for (const auto& e : ends) {
        const double a = e[0]->y - e[1]->y;
        const double c = e[0]->x * (e[1]->y - py) - e[1]->x * (e[0]->y - py);
        if (a > 0) {
          lo = std::max(lo, ceilOf(limitTo(-c / a - (1.5 + 0.05 / a), -1, wide)));
        } else if (a < 0) {
          hi = std::min(hi, floorOf(limitTo(-c / a + (0.5 - 0.05 / a), -1, wide)));
        }
      }
    }
    const Pair pys = {py, py};
    std::int64_t i = lo;
    for (; i < hi; i += 2) {
      if (row[i] & row[i + 1]) continue;
      const PairMask m =
          test.inside(p0, p1, p2, Pair{static_cast<double>(i) + 0.5, static_cast<double>(i + 1) + 0.5}, pys);
      mark<kCount>(out, j * w + i, lane(m, 0), tally);
      mark<kCount>(out, j * w + i + 1, lane(m, 1), tally);
    }
    if (i == hi) {
      mark<kCount>(out, j * w + i, static_cast<std::uint8_t>(test.inside(p0, p1, p2, static_cast<double>(i) + 0.5, py)),
                   tally);
    }
  }
}

// The columns (or rows) whose centres lie within 1e-3 of the coordinate v:
// from ceil(v − 0.5 − 1e-3) to floor(v − 0.5 + 1e-3), each argument limited
// to [−1, side] first, computed as (side + 8) − trunc(side + 8 − v′) and
// trunc(v″ + side + 8) − (side + 8), one conversion each. Where a sum rounds
// up onto an integer the floor comes out one higher (the ceil one lower),
// which only widens a face's range. Every step is monotone in v, so the
// least `lo` and the greatest `hi` over a face's corners are exactly these
// values at the face's least and greatest coordinate: the face's range, as
// if computed from its box.
struct AxisCells {
  std::int64_t lo, hi;
};
AxisCells axisCells(double v, double side, double offset, std::int64_t offset_cells) {
  return {offset_cells - static_cast<std::int64_t>(offset - limitTo(v - 0.5 - 1e-3, -1, side)),
          static_cast<std::int64_t>(limitTo(v - 0.5 + 1e-3, -1, side) + offset) - offset_cells};
}

}  // namespace

void cellPoints(std::span<const ViewPoint> view, const Camera& camera, const silTarget& target,
                std::vector<CellPoint>& out) {
  out.resize(view.size());
  // Project reads ax · s · q.x · f + tx left to right: (ax · s) first.
  const double axs = camera.ax * camera.s;
  const double s = camera.s, tx = camera.tx, ty = camera.ty, k = target.k;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const ViewPoint& v = view[i];
    out[i] = {(axs * v.x * v.f + tx) * k, (ty - v.f * v.y * s) * k};
  }
}

void rasterise(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
               std::uint8_t* out) {
  std::vector<PointCells> scratch;
  rasterise(points, faces, w, h, out, scratch);
}

namespace {

// The rows that the faces of a chunk and of those after it may set, from
// the rows of their corners, and the target cells lost in rows none of them
// reaches. Any face's cells lie in rows floor(min y) … ceil(max y) of its
// corners (limited to [−1, h] first), the widest box the rasteriser takes
// for a face. A corner's PointCells row range [lo, hi] is ceil(y − 0.501)
// … floor(y − 0.499), each possibly one lower or higher, both limited like
// y: so lo − 1 ≤ floor(y) and hi + 2 ≥ ceil(y), and the rows lo − 1 …
// hi + 2 of the corners hold every face of the chunks.
class FinalRows {
 public:
  FinalRows(const RowBar& bar, std::span<const PointCells> cells, std::int64_t w, std::int64_t h, const Tally& tally,
            const std::uint8_t* out)
      : bar_(bar), cells_(cells), w_(w), tally_(tally), out_(out), bottom_(h - 1) {}

  // Where the next check is due: the start of the next chunk checked.
  std::size_t due() const {
    const FaceChunks& b = *bar_.chunks;
    return chunk_ + 1 < b.chunk_start.size() ? b.chunk_start[chunk_] : std::numeric_limits<std::size_t>::max();
  }
  void start() { chunk_ = bar_.first_chunk; }

  // At the start of chunk chunk_, the faces before it drawn: false when the
  // candidate is of no use.
  bool check() {
    const FaceChunks& b = *bar_.chunks;
    const std::size_t chunks = b.chunk_start.size() - 1;
    std::vector<std::int64_t>& reach = *bar_.scratch;  // [2c]: first row of chunks c…, [2c + 1]: last
    if (!ranged_) {
      reach.assign(2 * (chunks + 1), 0);
      reach[2 * chunks] = std::numeric_limits<std::int64_t>::max();
      reach[2 * chunks + 1] = std::numeric_limits<std::int64_t>::min();
      for (std::size_t c = chunks; c-- > chunk_;) {
        std::int64_t lo = reach[2 * c + 2], hi = reach[2 * c + 3];
        for (std::uint32_t k = b.corner_start[c]; k < b.corner_start[c + 1]; ++k) {
          const PointCells& at = cells_[static_cast<std::size_t>(b.corners[k])];
          lo = std::min(lo, at.lo_y - 1);
          hi = std::max(hi, at.hi_y + 2);
        }
        reach[2 * c] = lo;
        reach[2 * c + 1] = hi;
      }
      ranged_ = true;
    }
    const std::int64_t lo = reach[2 * chunk_], hi = reach[2 * chunk_ + 1];
    while (top_ <= bottom_ && top_ < lo) lost_ += lostIn(top_++);
    while (bottom_ >= top_ && bottom_ > hi) lost_ += lostIn(bottom_--);
    ++chunk_;
    const std::int64_t n = bar_.target_cells;
    const double bound =
        static_cast<double>(n - lost_) / static_cast<double>(std::max<std::int64_t>(1, n + tally_.outside));
    return !(*bar_.useless)(bound);
  }

 private:
  // Target cells of row j that are clear.
  std::int64_t lostIn(std::int64_t j) const {
    std::int64_t lost = 0;
    const std::uint8_t* away = tally_.away + j * w_;
    const std::uint8_t* set = out_ + j * w_;
    for (std::int64_t i = 0; i < w_; ++i) lost += (away[i] | set[i]) ^ 1;
    return lost;
  }

  const RowBar& bar_;
  std::span<const PointCells> cells_;
  std::int64_t w_;
  const Tally& tally_;
  const std::uint8_t* out_;
  std::size_t chunk_ = 0;
  bool ranged_ = false;
  std::int64_t top_ = 0, bottom_;
  std::int64_t lost_ = 0;
};

// The rasteriser; counting, it stops before the next face once
// `outside_limit` cells outside the target are set, or `rows` finds the
// candidate of no use, and says so.
template <bool kCount>
bool rasteriseFaces(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
                    std::uint8_t* out, std::vector<PointCells>& scratch, Tally& tally, std::int64_t outside_limit,
                    const RowBar* rows) {
  if (w <= 0 || h <= 0) return true;
  const double wide = static_cast<double>(w), high = static_cast<double>(h);
  const double kx = wide + 8, ky = high + 8;

  // The cell ranges of each point, once per point rather than once per
  // face corner (a point is a corner of about six faces).
  scratch.resize(points.size());
  for (std::size_t v = 0; v < points.size(); ++v) {
    const AxisCells x = axisCells(points[v].x, wide, kx, w + 8), y = axisCells(points[v].y, high, ky, h + 8);
    scratch[v] = {x.lo, y.lo, x.hi, y.hi};
  }

  std::optional<FinalRows> final_rows;
  std::size_t due = std::numeric_limits<std::size_t>::max();
  if constexpr (kCount) {
    if (rows != nullptr && rows->chunks != nullptr && rows->useless != nullptr && *rows->useless &&
        rows->scratch != nullptr && !rows->chunks->chunk_start.empty() &&
        rows->chunks->chunk_start.back() == faces.size() && tally.away != nullptr &&
        rows->first_chunk + 1 < rows->chunks->chunk_start.size()) {
      final_rows.emplace(*rows, scratch, w, h, tally, out);
      final_rows->start();
      due = final_rows->due();
    }
  }
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    if constexpr (kCount) {
      if (tally.outside >= outside_limit) return false;
      if (face_idx == due) {
        if (!final_rows->check()) return false;
        due = final_rows->due();
      }
    }
    const Face& f = faces[face_idx];
    const CellPoint& p0 = points[static_cast<std::size_t>(f[0])];
    const CellPoint& p1 = points[static_cast<std::size_t>(f[1])];
    const CellPoint& p2 = points[static_cast<std::size_t>(f[2])];
    const double area = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
    if (!(std::fabs(area) >= 1e-12)) continue;  // degenerate, or a corner not finite
    // Barycentric coordinate k ≥ −1e-9 is edge function k, of the sign of
    // the area, ≥ −1e-9 × |area|: no division.
    const CellPoint& q1 = area > 0 ? p1 : p2;
    const CellPoint& q2 = area > 0 ? p2 : p1;
    const EdgeTest test{-1e-9 * std::fabs(area)};
    const double min_x = std::min(p0.x, std::min(p1.x, p2.x)), max_x = std::max(p0.x, std::max(p1.x, p2.x));
    const double min_y = std::min(p0.y, std::min(p1.y, p2.y)), max_y = std::max(p0.y, std::max(p1.y, p2.y));

    // Only cells that the test can take are visited. For a face under 4096
    // cells across (so corners within 8192 cells of the target, whenever its
    // box meets the target), the test takes points whose edge function is
    // down to −1e-9·|area| > −0.034, with rounding under 1e-7; for such a
    // face that is also no sliver (|area| ≥ 1e-6 × extent²) no accepted
    // point lies more than 1e-4 cells outside it, so only centres within
    // 1e-3 of its box need a test (axisCells). Enormous faces and slivers
    // test the whole box of columns floor(min x) … ceil(max x) and rows
    // alike. Either way the result is exactly that of testing every cell of
    // that box.
    const double extent = std::max(max_x - min_x, max_y - min_y);
    const bool bounded = extent < 4096;
    std::int64_t i0, i1, j0, j1;
    if (bounded && std::fabs(area) >= 1e-6 * std::max(extent, 1.0) * std::max(extent, 1.0)) {
      const PointCells& c0 = scratch[static_cast<std::size_t>(f[0])];
      const PointCells& c1 = scratch[static_cast<std::size_t>(f[1])];
      const PointCells& c2 = scratch[static_cast<std::size_t>(f[2])];
      i0 = std::max<std::int64_t>(0, std::min(c0.lo_x, std::min(c1.lo_x, c2.lo_x)));
      i1 = std::min(w - 1, std::max(c0.hi_x, std::max(c1.hi_x, c2.hi_x)));
      j0 = std::max<std::int64_t>(0, std::min(c0.lo_y, std::min(c1.lo_y, c2.lo_y)));
      j1 = std::min(h - 1, std::max(c0.hi_y, std::max(c1.hi_y, c2.hi_y)));
      // Most faces of a detailed mesh hold at most two centres, in one row
      // or one column: the corner cells (i0, j0) and (i1, j1) of the box are
      // tested at once, without branching (a box of one cell tests it twice,
      // an empty box tests cells inside the target and takes nothing).
      if (i1 - i0 + (j1 - j0) <= 1) {
        const std::int64_t ia = std::clamp<std::int64_t>(i0, 0, w - 1), ib = std::clamp<std::int64_t>(i1, 0, w - 1);
        const std::int64_t ja = std::clamp<std::int64_t>(j0, 0, h - 1), jb = std::clamp<std::int64_t>(j1, 0, h - 1);
        if (out[ja * w + ia] & out[jb * w + ib]) continue;
        const PairMask m = test.inside(p0, q1, q2, Pair{static_cast<double>(ia) + 0.5, static_cast<double>(ib) + 0.5},
                                       Pair{static_cast<double>(ja) + 0.5, static_cast<double>(jb) + 0.5});
        const std::uint8_t some = (i0 <= i1) & (j0 <= j1);
        mark<kCount>(out, ja * w + ia, lane(m, 0) & some, tally);
        mark<kCount>(out, jb * w + ib, lane(m, 1) & some, tally);
        continue;
      }
      // Most of the others span two columns and two rows: the four cells
      // are tested at once unless all are marked, those outside the box (or
      // the target) masked off.
      if (i1 - i0 <= 1 && j1 - j0 <= 1) {
        const std::int64_t ca = std::min(i0, w - 1), cb = std::min(i0 + 1, w - 1);
        const std::int64_t ra = std::min(j0, h - 1) * w, rb = std::min(j0 + 1, h - 1) * w;
        if (out[ra + ca] & out[ra + cb] & out[rb + ca] & out[rb + cb]) continue;
        const Pair px = {static_cast<double>(i0) + 0.5, static_cast<double>(i0 + 1) + 0.5};
        const double py_a = static_cast<double>(j0) + 0.5, py_b = static_cast<double>(j0 + 1) + 0.5;
        const PairMask a = test.inside(p0, q1, q2, px, Pair{py_a, py_a});
        const PairMask b = test.inside(p0, q1, q2, px, Pair{py_b, py_b});
        const std::uint8_t col_a = i0 <= i1, col_b = i0 < i1, in_a = j0 <= j1, in_b = j0 < j1;
        mark<kCount>(out, ra + ca, lane(a, 0) & col_a & in_a, tally);
        mark<kCount>(out, ra + cb, lane(a, 1) & col_b & in_a, tally);
        mark<kCount>(out, rb + ca, lane(b, 0) & col_a & in_b, tally);
        mark<kCount>(out, rb + cb, lane(b, 1) & col_b & in_b, tally);
        continue;
      }
    } else {
      // The box is limited to one cell beyond the target before rounding,
      // so nothing outside it is converted to an integer; clamped, it is the
      // same box.
      i0 = std::max<std::int64_t>(0, floorOf(limitTo(min_x, -1, wide)));
      i1 = std::min(w - 1, ceilOf(limitTo(max_x, -1, wide)));
      j0 = std::max<std::int64_t>(0, floorOf(limitTo(min_y, -1, high)));
      j1 = std::min(h - 1, ceilOf(limitTo(max_y, -1, high)));
    }
    if (i0 > i1 || j0 > j1) continue;
    drawBox<kCount>(p0, q1, q2, test, bounded, i0, i1, j0, j1, w, out, tally);
  }
  return true;
}

}  // namespace

void rasterise(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
               std::uint8_t* out, std::vector<PointCells>& scratch) {
  Tally none;
  rasteriseFaces<false>(points, faces, w, h, out, scratch, none, 0, nullptr);
}

bool rasteriseCounting(std::span<const CellPoint> points, std::span<const Face> faces, std::int64_t w, std::int64_t h,
                       std::uint8_t* out, std::vector<PointCells>& scratch, Tally& tally, std::int64_t outside_limit,
                       const RowBar* rows) {
  return rasteriseFaces<true>(points, faces, w, h, out, scratch, tally, outside_limit, rows);
}

FaceChunks faceChunks(std::size_t vertex_count, std::span<const Face> faces) {
  // Enough chunks that rows are found finished soon after they are; few
  // enough that the checks at their boundaries cost next to nothing.
  constexpr std::size_t kChunks = 64;
  FaceChunks out;
  const std::size_t chunks = std::min(kChunks, faces.size());
  out.chunk_start.resize(chunks + 1);
  for (std::size_t c = 0; c <= chunks; ++c) {
    out.chunk_start[c] = static_cast<std::uint32_t>(faces.size() * c / std::max<std::size_t>(1, chunks));
  }
  std::vector<std::uint32_t> stamp(vertex_count, std::numeric_limits<std::uint32_t>::max());
  out.corner_start.push_back(0);
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::uint32_t i = out.chunk_start[c]; i < out.chunk_start[c + 1]; ++i) {
      for (const std::int32_t v : faces[i]) {
        if (stamp[static_cast<std::size_t>(v)] == c) continue;
        stamp[static_cast<std::size_t>(v)] = static_cast<std::uint32_t>(c);
        out.corners.push_back(v);
      }
    }
    out.corner_start.push_back(static_cast<std::uint32_t>(out.corners.size()));
  }
  return out;
}

std::vector<std::int32_t> sampleIndices(std::size_t count, std::size_t limit) {
  std::vector<std::int32_t> out;
  if (count <= limit) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int32_t>(i);
    return out;
  }
  out.reserve(limit);
  const double step = static_cast<double>(count) / static_cast<double>(limit);
  for (double t = 0; out.size() < limit; t += step) {
    const auto at = static_cast<std::size_t>(t);
    if (at >= count) break;
    out.push_back(static_cast<std::int32_t>(at));
  }
  return out;
}

Camera boxFitView(std::span<const ViewPoint> view, std::span<const std::int32_t> indices, const Camera& camera,
                  const silTarget& target) {
  // Project with s = 1, ax = 1, tx = ty = 0 gives x = q.x · f + 0 and
  // y = 0 − f · q.y (the products by 1 are exact).
  double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf;
  for (const std::int32_t i : indices) {
    const ViewPoint& v = view[static_cast<std::size_t>(i)];
    const double x = v.x * v.f + 0.0;
    const double y = 0.0 - v.f * v.y;
    if (x < x0) x0 = x;
    if (x > x1) x1 = x;
    if (y < y0) y0 = y;
    if (y > y1) y1 = y;
  }
  if (!(x0 <= x1)) x0 = x1 = 0;  // nothing to place
  if (!(y0 <= y1)) y0 = y1 = 0;
  const std::array<double, 4>& box = target.box;
  Camera c = camera;
  c.s = (box[3] - box[1]) / std::max(y1 - y0, 1e-9);
  c.ax = clampF((box[2] - box[0]) / std::max(x1 - x0, 1e-9) / c.s, kAxMin, kAxMax);
  c.tx = (box[0] + box[2]) / 2 - (x0 + x1) * c.ax * c.s / 2;
  c.ty = (box[1] + box[3]) / 2 - c.s * (y0 + y1) / 2;
  return c;
}

SilhouetteScorer::SilhouetteScorer(std::span<const Vec3> vertices, std::span<const Face> faces,
                                   const FaceChunks& chunks, const silTarget& target,
                                   std::span<const std::int32_t> sampled)
    : SilhouetteScorer(vertices, faces, target, sampled) {
  if (!chunks.chunk_start.empty() && chunks.chunk_start.back() == faces.size()) chunks_ = &chunks;
}

SilhouetteScorer::SilhouetteScorer(std::span<const Vec3> vertices, std::span<const Face> faces,
                                   const silTarget& target, std::span<const std::int32_t> sampled)
    : vertices_(vertices), faces_(faces), target_(target), sampled_(sampled) {
  view_.resize(vertices.size());
  cells_.resize(vertices.size());
  point_cells_.resize(vertices.size());
  raster_.resize(static_cast<std::size_t>(target.w * target.h));
  away_.assign(raster_.size(), 1);
  for (std::size_t i = 0; i < std::min(away_.size(), target.b.size()); ++i) {
    away_[i] = target.b[i] != 0 ? 0 : 1;
    target_n_ += 1 - away_[i];
  }
}

void SilhouetteScorer::frame(const Camera& camera) {
  // Bit equality: a frame is reused only for exactly the same rotation,
  // look-at point and distance.
  if (framed_ && std::memcmp(&camera.r, &frame_r_, sizeof frame_r_) == 0 &&
      std::memcmp(&camera.c, &frame_c_, sizeof frame_c_) == 0 &&
      std::memcmp(&camera.d, &frame_d_, sizeof frame_d_) == 0) {
    return;
  }
  viewPoints(vertices_, camera, view_);
  framed_ = true;
  frame_r_ = camera.r;
  frame_c_ = camera.c;
  frame_d_ = camera.d;
}

double SilhouetteScorer::draw(const Camera& camera, std::int64_t outside_limit, const Useless* useless) {
  cellPoints(view_, camera, target_, cells_);
  std::fill(raster_.begin(), raster_.end(), std::uint8_t{0});
  if (target_.b.size() != raster_.size()) {  // not a target newSilTarget makes: count as silIoU does
    rasterise(cells_, faces_, target_.w, target_.h, raster_.data(), point_cells_);
    return silIoU(raster_, target_);
  }
  Tally tally{away_.data()};
  // The rows are checked from the second eighth of the faces on: before,
  // few rows are finished.
  RowBar rows;
  if (chunks_ != nullptr && useless != nullptr) {
    rows = {chunks_, useless, target_n_, (chunks_->chunk_start.size() - 1) / 8, &row_scratch_};
  }
  if (!rasteriseCounting(cells_, faces_, target_.w, target_.h, raster_.data(), point_cells_, tally, outside_limit,
                         rows.chunks != nullptr ? &rows : nullptr)) {
    return kCut;
  }
  // silIoU of the raster: the cells set in both are those set but not
  // outside, those set in either the target's and the outside ones.
  const std::int64_t both = tally.fresh - tally.outside, either = target_n_ + tally.outside;
  return static_cast<double>(both) / static_cast<double>(std::max<std::int64_t>(1, either));
}

CameraFit SilhouetteScorer::evaluate(const Camera& camera, std::int64_t outside_limit, const Useless* useless) {
  frame(camera);
  const Camera fitted = boxFitView(view_, sampled_, camera, target_);
  return {fitted, draw(fitted, outside_limit, useless)};
}

double SilhouetteScorer::score(const Camera& camera, std::int64_t outside_limit, const Useless* useless) {
  frame(camera);
  return draw(camera, outside_limit, useless);
}

}  // namespace internal

}  // namespace gw::mesh
