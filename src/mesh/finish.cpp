// Shape finishing: the raw output of an image-to-3D model made into a
// result. The order matters for speed and for the result alike: the mesh is
// cleaned and turned at full size (the orientation search only samples it),
// reduced to the face budget before anything renders it, and only then
// boxed, fitted and baked, so every camera search and every view works on
// the reduced mesh.
#include "mesh/finish.h"

#include "mesh/internal/geom.h"
#include "mesh/internal/multiview.h"
#include "mesh/internal/parallel.h"
#include "mesh/internal/pixel.h"
#include "mesh/orient.h"

namespace gw::mesh {
namespace {

// A part must hold this share of the largest part's faces to stay.
constexpr double kPartShare = 0.02;
// Side pictures whose best camera overlaps the mesh less are not baked.
constexpr double kMinSideFit = 0.7;
constexpr std::int64_t kAtlasTile = 1024;
// The reference picture is a front view taken from slightly above.
constexpr FitOpts kReferenceRange{0, 90, -5, 45};
// ReadGLB's message for a file without triangles, which prepare does not
// treat as a failure.
constexpr std::string_view kNoMesh = "le GLB ne contient aucun maillage";

// Reported scores and sizes: three decimals, halves away from zero.
double r3(double x) { return static_cast<double>(internal::roundHalfAway(x * 1000)) / 1000; }

// Drops repeated and degenerate triangles, the overhanging rim of a ground
// slab, and small floating fragments.
Mesh clean(const Mesh& raw) {
  const std::vector<Face> faces = StripPlates(raw.vertices, CleanFaces(raw.faces));
  return KeepMainParts(raw.vertices, faces, kPartShare);
}

// A picture to bake, with its fitted camera.
struct Shot {
  const imgx::Image* picture;
  double weight;
  Mask mask;
  Camera camera;
};

// The side pictures that fit the finished mesh well enough, in the
// provider's order. Each fit stands alone, so two run at once.
void addSideShots(const Mesh& mesh, const std::vector<ViewSource>& sources, std::vector<Shot>& shots) {
  constexpr int kFitsAtOnce = 2;
  std::vector<ShadowFreeFit> fits(sources.size());
  internal::forEach(sources.size(), kFitsAtOnce, [&](std::size_t i) {
    fits[i] = FitNoShadow(mesh.vertices, mesh.faces, sources[i].img, sources[i].opts, sources[i].mask);
  });
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const ViewSource& source = sources[i];
    ShadowFreeFit& fit = fits[i];
    // Also drops a NaN score.
    if (!(fit.iou >= kMinSideFit)) continue;
    Mask mask = source.soft ? softMask(source.img, fit.mask) : std::move(fit.mask);
    shots.push_back({&source.img, source.weight, std::move(mask), fit.camera});
  }
}

// The views of the shots, in their order; each view is made on its own, so
// they are made at once. Their colours stay bled pyramids that read the
// shots' pictures, a fraction of the memory of the colours in full.
std::vector<internal::LazyView> cameraViews(const Mesh& mesh, std::span<const Shot> shots) {
  std::vector<internal::LazyView> views(shots.size());
  internal::forEach(shots.size(), 0, [&](std::size_t i) {
    const Shot& shot = shots[i];
    views[i] = internal::cameraView(mesh.vertices, mesh.faces, *shot.picture, shot.weight, shot.mask, shot.camera);
  });
  return views;
}

}  // namespace

Result<Mesh> prepare(std::span<const std::uint8_t> glb) {
  auto raw = ReadGLB(glb);
  if (!raw.has_value()) {
    if (raw.error().message() == kNoMesh) return Mesh{};
    return std::move(raw).error();
  }
  return clean(*raw);
}

double ShapeFit(std::span<const std::uint8_t> glb, const Mask& mask) {
  const auto mesh = prepare(glb);
  if (!mesh.has_value() || mesh->faces.empty()) return -1;
  return FindOrientation(mesh->vertices, mask).score;
}

FitOpts SideFit(std::string_view side) {
  if (side == "front") return {0, 40, -5, 50};
  if (side == "back") return {180, 40, -5, 50};
  if (side == "left") return {90, 40, -5, 50};
  if (side == "right") return {-90, 40, -5, 50};
  if (side == "top") return {0, 180, 50, 85};
  return {0, 180, -10, 85};
}

Result<Finished> FinishViews(std::span<const std::uint8_t> glb, std::int64_t faces, std::string_view name,
                             const Reference& reference, const ViewProvider& provider) {
  return finish(glb, faces, name, reference, provider);
}

Result<Finished> finish(std::span<const std::uint8_t> glb, std::int64_t faces, std::string_view name,
                        const Reference& reference, const ViewProvider& provider) {
  // Read and clean; reading errors pass through unchanged. A shape that
  // cleaning empties would make a result file without geometry.
  Mesh mesh;
  {
    GW_ASSIGN_OR_RETURN(const Mesh raw, ReadGLB(glb));
    mesh = clean(raw);
  }  // the raw shape goes before the heavy work starts
  if (mesh.faces.empty()) return Error("maillage vide");

  // Turn it to face like the picture.
  const Orientation turn = FindOrientation(mesh.vertices, reference.mask);
  for (Vec3& v : mesh.vertices) v = Apply(turn.rotation, v);

  // The skirt at its foot (which needs the mesh upright), then what that
  // leaves floating.
  mesh.faces = StripSkirt(mesh.vertices, mesh.faces);
  mesh = KeepMainParts(mesh.vertices, mesh.faces, kPartShare);

  // The face budget; collapsing can leave small fragments behind.
  mesh = Decimate(mesh.vertices, mesh.faces, faces);
  mesh = KeepMainParts(mesh.vertices, mesh.faces, kPartShare);
  if (mesh.faces.empty()) return Error("maillage vide");

  // Outward winding, standing in the standard box.
  internal::orientOutward(mesh.vertices, mesh.faces);
  internal::normalize(mesh.vertices);

  // The reference camera.
  ShadowFreeFit fitted = FitNoShadow(mesh.vertices, mesh.faces, reference.composite, kReferenceRange, reference.mask);
  std::vector<Shot> shots;
  shots.push_back({&reference.composite, 1, std::move(fitted.mask), fitted.camera});

  // The side pictures the caller offers, once the reference camera is known.
  std::vector<ViewSource> sources;
  if (provider) {
    const FitFunc fit = [&mesh](const Mask& mask, const FitOpts& opts) {
      return FitCameraWith(mesh.vertices, mesh.faces, opts, mask);
    };
    sources = provider(fit, fitted.camera);
    addSideShots(mesh, sources, shots);
  }

  // Bake and report. The views and the pictures they read go as soon as
  // the atlas is made.
  Model model;
  std::int64_t view_count = 0;
  {
    std::vector<internal::LazyView> lazy = cameraViews(mesh, shots);
    shots = {};  // the views keep what they need of the masks
    std::vector<ImageView> views(lazy.size());
    std::vector<internal::ViewPicture> colours(lazy.size());
    for (std::size_t i = 0; i < lazy.size(); ++i) {
      views[i] = std::move(lazy[i].view);
      colours[i].bled = &lazy[i].bled;
    }
    model = internal::bakeViews(mesh.vertices, mesh.faces, views, colours, kAtlasTile, 0);
    view_count = static_cast<std::int64_t>(views.size());
  }
  sources = {};
  model.name = std::string(name);
  Finished out;
  MeshInfo& info = out.info;
  info.vertices = static_cast<std::int64_t>(model.positions.size());
  info.faces = static_cast<std::int64_t>(model.faces.size());
  info.fit_score = r3(turn.score);
  info.yaw = fitted.camera.yaw;
  info.pitch = fitted.camera.pitch;
  info.view_fit = r3(fitted.iou);
  info.views = view_count;
  info.distance = fitted.camera.d;
  const internal::Box box = internal::bounds(model.positions);
  for (std::size_t axis = 0; axis < 3; ++axis) info.size[axis] = r3(box.max[axis] - box.min[axis]);
  out.glb = WriteGLB(model);
  return out;
}

}  // namespace gw::mesh
