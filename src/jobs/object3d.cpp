// Object-3D jobs: parameters, the road choice, the preparation every road
// shares, the finishing of generated and supplied shapes, and the run the
// agent calls.
#include "jobs/object3d.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/text.h"
#include "jobs/retexture.h"

namespace gw::jobs {

using json::Json;
using json::OrderedJson;

namespace {

constexpr std::int64_t kCanvas = 2048;
// Limit on the pictures of other angles a job may supply; views generated later do not count
// against it.
constexpr std::size_t kMaxViews = 4;
constexpr double kSideWeight = 0.9;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The empty string is accepted and means that no side was given. The comparison is exact, so "Top"
// is refused.
bool knownSide(std::string_view side) {
  for (std::string_view s : {"", "top", "back", "left", "front", "right"}) {
    if (side == s) return true;
  }
  return false;
}

std::string withoutAny(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// The picture in the working form: decoded here, or converted by ComfyUI.
Result<imgx::Image> decodePicture(const Context& ctx, comfy::Client& client, const std::string& bytes) {
  if (auto picture = imgx::Decode(bytes); picture.has_value()) return imgx::ToNRGBA(std::move(*picture));
  return toPNG(ctx, client, bytes);
}

}  // namespace

// Found by the JSON helpers through argument-dependent lookup.
Result<void> Decode(const Json& v, ViewInput& view) {
  // Null is let through and leaves the view's input empty, which ParseObject3D then refuses by its
  // prefix check; other non-objects fail here.
  if (!v.is_object() && !v.is_null()) return Error("json: cannot unmarshal " + json::TypeName(v) + " into view");
  json::ObjectReader r(v);
  r.Field("input", view.input).Field("side", view.side);
  return r.Status();
}

// Reads all members first, then checks them in order, so the first broken rule words the failure.
// None of these failures is retried, since the same parameters would be refused by any worker
// applying these rules.
Result<Object3DParams> ParseObject3D(std::string_view raw) {
  Object3DParams p;
  GW_TRY(readParams(raw, "paramètres illisibles", [&](json::ObjectReader& r) {
    r.Field("input", p.input)
        .Field("name", p.name)
        .Field("faces", p.faces)
        .Field("candidates", p.candidates)
        .Field("seed", p.seed)
        .Field("views", p.views)
        .Field("generate", p.generate)
        .Field("shape", p.shape)
        .Field("engine", p.engine);
  }));
  // An absent or empty input fails here too, as it cannot start with the prefix. The shape is
  // different: empty is allowed below and means that one has to be generated.
  if (!p.input.starts_with(kInputPrefix)) return fail("adresse d'entrée invalide", false);
  if (p.faces != 20000 && p.faces != 40000 && p.faces != 60000) {
    return fail("nombre de faces non pris en charge", false);
  }
  if (p.candidates != 1 && p.candidates != 2) return fail("nombre d'essais hors limites", false);
  if (!p.shape.empty() && !p.shape.starts_with(kInputPrefix)) return fail("adresse de la forme invalide", false);
  if (p.views.size() > kMaxViews) return fail("trop d'images d'autres angles", false);
  // An empty engine leaves the choice to chooseRoad.
  if (!p.engine.empty() && p.engine != "hunyuan" && p.engine != "trellis2" && p.engine != "pixal3d") {
    return fail("moteur inconnu : " + p.engine, false);
  }
  for (const ViewInput& view : p.views) {
    if (!view.input.starts_with(kInputPrefix)) return fail("adresse d'une image d'un autre angle invalide", false);
    if (!knownSide(view.side)) return fail("côté inconnu : " + view.side, false);
  }
  return p;
}

// Looks for "2.1" as written, then for "v21" once the name is lowercased and stripped of "_" and
// ".". So "Hunyuan3D_V2_1" becomes "hunyuan3dv21" and matches, while "v2-1" does not, because the
// hyphen stays.
bool isHunyuan21(std::string_view checkpoint) {
  if (checkpoint.find("2.1") != std::string_view::npos) return true;
  return withoutAny(text::ToLower(checkpoint), "_.").find("v21") != std::string::npos;
}

std::string hunyuanModel(const std::vector<std::string>& lent) {
  std::vector<const std::string*> checkpoints;
  for (const auto& name : lent) {
    if (!detect::IsEngine3D(name)) checkpoints.push_back(&name);
  }
  for (const std::string* name : checkpoints) {
    if (isHunyuan21(*name)) return *name;
  }
  return checkpoints.empty() ? std::string() : *checkpoints.front();
}

// A supplied shape wins over everything, even a named engine. Otherwise a named engine is used or
// the job fails, and "hunyuan" never leads to an engine. With no engine named, a lent Hunyuan
// checkpoint comes first and the first available engine is the fallback.
Result<Road> chooseRoad(const Object3DParams& params, bool has_shape, const std::vector<std::string>& lent,
                        const std::vector<detect::Engine3D>& engines) {
  Road road;
  if (has_shape) {
    road.kind = Road::Kind::kShape;
    return road;
  }
  road.checkpoint = hunyuanModel(lent);
  const bool named_engine = params.engine == "trellis2" || params.engine == "pixal3d";
  if (named_engine || (params.engine.empty() && road.checkpoint.empty())) {
    const auto it = std::find_if(engines.begin(), engines.end(), [&](const detect::Engine3D& e) {
      return params.engine.empty() || e.id == params.engine;
    });
    if (it != engines.end()) {
      road.kind = Road::Kind::kEngine;
      road.engine = *it;
      return road;
    }
    // A missing named engine is not silently replaced by another road. The failure is retryable
    // because another worker may have that engine.
    if (named_engine) return fail("moteur " + params.engine + " absent ici", true);
  }
  if (road.checkpoint.empty()) return fail("aucun modèle Hunyuan3D prêté ici", true);
  road.kind = Road::Kind::kHunyuan;
  return road;
}

// Crops the cut-out to the subject before shrinking, so that a small subject still fills the
// preview.
std::string thumbOf(const mesh::Reference& reference) {
  const mesh::MaskBox box = mesh::BBox(reference.mask);
  const imgx::Image& cut = reference.cutout;
  // An inverted box means an empty mask. The size comparison protects the raw row copy below,
  // which trusts the mask's coordinates as positions in the cut-out; in either case the whole
  // cut-out is used.
  if (box.max_x < box.min_x || box.max_y < box.min_y || reference.mask.w != cut.width ||
      reference.mask.h != cut.height) {
    return imgx::ThumbPNG(cut);
  }
  const int x0 = static_cast<int>(box.min_x), y0 = static_cast<int>(box.min_y);
  // The box includes its last row and column, hence the + 1: columns 10 to 19 give a width of 10.
  const int w = static_cast<int>(box.max_x - box.min_x + 1), h = static_cast<int>(box.max_y - box.min_y + 1);
  imgx::Image crop = imgx::Image::New(w, h);
  // Offsets and lengths are in bytes, four per pixel.
  for (int y = 0; y < h; ++y) std::copy_n(cut.Row(y0 + y) + 4 * x0, 4 * w, crop.Row(y));
  return imgx::ThumbPNG(crop);
}

// Chooses the road, prepares one reference shared by all roads, then obtains a finished mesh: the
// engine delivers it textured, while supplied and Hunyuan shapes both become GLB bytes that go
// through FinishViews with the side views. The final checks, the result size and the preview are
// common again.
Result<Object3DResult> RunObject3D(const Context& ctx, const std::string& comfy_url,
                                   const std::vector<std::string>& lent, const std::string& bg_model,
                                   const Object3DJob& job) {
  const Object3DParams& params = job.params;
  const auto report = [&](int pct, const char* step) {
    if (job.progress) job.progress(pct, step);
  };
  auto client = comfy::Client::New(comfy_url);
  // Decided before any picture work, so a job this worker cannot do fails at once. The address
  // counts as well as the bytes: a shape that was fetched but came back empty is still treated as
  // a supplied shape, not replaced by a generated one.
  GW_ASSIGN_OR_RETURN(const Road road, chooseRoad(params, !params.shape.empty() || !job.shape.empty(), lent, job.engines));

  // Common preparation: the picture, its subject and the square reference.
  report(2, "prepare");
  auto picture = decodePicture(ctx, *client, job.image);
  if (!picture.has_value()) return comfyFail(picture.error());
  // The given background model has priority; the engine's own is a fallback for the engine road
  // alone.
  std::string cut_model = bg_model;
  if (road.kind == Road::Kind::kEngine && cut_model.empty()) cut_model = road.engine.bg;
  GW_ASSIGN_OR_RETURN(auto subject, subjectMask(ctx, *client, *picture, cut_model, job.progress));
  auto prepared = mesh::PrepareReference(*picture, subject.first, kCanvas);
  if (!prepared.has_value()) return fail(prepared.error().message(), false);
  const mesh::Reference& reference = *prepared;
  picture = imgx::Image();  // the reference holds what is needed from here on
  // A drawn seed is masked to 31 bits, giving 0 to 2147483647; a given seed is used as it is.
  const std::int64_t seed = params.seed.has_value() ? *params.seed : (random63() & 0x7FFFFFFF);
  const std::string name(text::TrimSpace(params.name));

  Object3DResult out;
  out.seed = seed;
  out.mask = subject.second;
  out.engine = "hunyuan";
  mesh::Finished finished;
  // On this road the side pictures and the "generate" option play no part, because the engine has
  // already textured the mesh.
  if (road.kind == Road::Kind::kEngine) {
    GW_ASSIGN_OR_RETURN(finished, texturedFromImage(ctx, *client, seed, params.faces, name, job.progress, road.engine,
                                                    reference));
    out.engine = road.engine.id;
  } else {
    std::string shape;
    if (road.kind == Road::Kind::kShape) {
      auto read = mesh::ReadGLB(bytesOf(job.shape));
      if (!read.has_value()) return fail("forme illisible : " + read.error().message(), false);
      // The supplied shape is welded and written again as a GLB with fresh normals and black
      // colours, so that the finishing below takes the same kind of input as for a generated
      // shape.
      mesh::Mesh welded = mesh::Weld(read->vertices, read->faces);
      *read = {};
      // A shape without a single triangle would finish as an empty object.
      if (welded.faces.empty()) return fail("forme illisible : le GLB ne contient aucun maillage", false);
      mesh::Model model;
      // The normals and the colour count are taken from `welded` before its vertices and faces are
      // moved out; reversing the order would compute them from emptied vectors.
      model.normals = mesh::VertexNormals(welded.vertices, welded.faces);
      model.colors.assign(welded.vertices.size(), mesh::Vec3{0, 0, 0});
      model.positions = std::move(welded.vertices);
      model.faces = std::move(welded.faces);
      const std::vector<std::uint8_t> bytes = mesh::WriteGLB(model);
      shape.assign(bytes.begin(), bytes.end());
    } else {
      GW_ASSIGN_OR_RETURN(Shape made, shapeFromImage(ctx, *client, road.checkpoint, seed, job.progress, reference, params));
      shape = std::move(made.glb);
      // The result reports the seed that came back with the shape, while the generated views below
      // keep using the job's own.
      out.seed = made.seed;
    }

    report(86, "mesh");
    // Side pictures that cannot be used are left out; only the end of the
    // job stops the provider, and is reported once the finishing returns.
    const mesh::ViewProvider provider = [&](const mesh::FitFunc& fit,
                                            const mesh::Camera& camera) -> std::vector<mesh::ViewSource> {
      std::vector<mesh::ViewSource> views;
      for (const ExtraImage& extra : job.extra) {
        if (ctx.Done()) return views;
        auto side_picture = decodePicture(ctx, *client, extra.src);
        if (!side_picture.has_value()) continue;
        // No progress callback is passed, so masking a side picture cannot report over the 86
        // percent already shown.
        auto side_mask = subjectMask(ctx, *client, *side_picture, bg_model, nullptr);
        if (!side_mask.has_value()) continue;
        mesh::ViewSource view;
        view.img = std::move(*side_picture);
        view.mask = std::move(side_mask->first);
        view.opts = mesh::SideFit(extra.side);
        view.weight = kSideWeight;
        view.soft = false;
        views.push_back(std::move(view));
      }
      // Needs the job's consent, a lent view model and a live context. Generated views are added
      // after the supplied ones and do not replace them.
      if (params.generate && !job.sv3d.empty() && !ctx.Done()) {
        report(88, "views");
        auto generated = generatedViews(ctx, *client, job.sv3d, fit, seed, reference, camera);
        std::move(generated.begin(), generated.end(), std::back_inserter(views));
      }
      return views;
    };
    auto done = mesh::FinishViews(bytesOf(shape), params.faces, name, reference, provider);
    if (!done.has_value()) return fail("traitement du maillage : " + done.error().message(), false);
    // A provider stopped by the context returns the views it had, which looks like normal success.
    // Without this check a cancelled job could go on to upload an object missing some of its
    // views.
    GW_TRY(ctx.Check());
    finished = std::move(*done);
  }
  // Covers both branches, so an empty mesh never reaches the upload whichever road made it.
  if (finished.info.faces <= 0 || finished.glb.empty()) {
    return fail("traitement du maillage : maillage vide", false);
  }

  GW_TRY(checkResultSize(finished.glb.size()));
  report(97, "upload");
  out.glb.assign(finished.glb.begin(), finished.glb.end());
  out.info = finished.info;
  out.thumb = thumbOf(reference);
  return out;
}

// Fetches everything before any ComfyUI work, runs the job, then uploads a single file. Context
// errors are returned unchanged at each step, so that Retryable still recognises a cancellation;
// wrapping them with fail(…, true) would make an ended job look retryable.
Result<std::vector<std::int64_t>> RunObject3DJob(const Context& ctx, const std::string& comfy_url,
                                                 const std::vector<std::string>& lent, const std::string& bg_model,
                                                 const std::string& sv3d,
                                                 const std::vector<detect::Engine3D>& engines,
                                                 const Object3DParams& params, const FetchFn& fetch,
                                                 const UploadFn& upload, const Progress& progress) {
  if (progress) progress(0, "download");
  Object3DJob job;
  job.sv3d = sv3d;
  job.engines = engines;
  job.params = params;
  job.progress = progress;
  auto image = fetch(ctx, params.input);
  if (!image.has_value()) {
    if (ctxErr(image.error())) return image.error();
    return fail("image d'entrée : " + image.error().message(), true);
  }
  job.image = std::move(*image);
  // Side pictures are optional: one that cannot be fetched is skipped and the object is made
  // without it. The main picture and the supplied shape are required, so their failures end the
  // job.
  for (const ViewInput& view : params.views) {
    auto src = fetch(ctx, view.input);
    if (src.has_value()) {
      job.extra.push_back({std::move(*src), view.side});
    } else if (ctxErr(src.error())) {
      return src.error();
    }
  }
  if (!params.shape.empty()) {
    auto shape = fetch(ctx, params.shape);
    if (!shape.has_value()) {
      if (ctxErr(shape.error())) return shape.error();
      return fail("forme de l'objet : " + shape.error().message(), true);
    }
    job.shape = std::move(*shape);
  }

  GW_ASSIGN_OR_RETURN(Object3DResult result, RunObject3D(ctx, comfy_url, lent, bg_model, job));
  ResultFile file;
  file.data = std::move(result.glb);
  file.file_name = "objet.glb";
  file.content_type = "model/gltf-binary";
  file.thumb = std::move(result.thumb);
  file.thumb_name = "objet_vignette.png";
  file.thumb_type = "image/png";
  // The seed here is the one from the result, so a drawn seed is recorded along with the object it
  // gave.
  file.meta = OrderedJson{{"faces", result.info.faces},       {"fit", result.info.fit_score},
                          {"seed", result.seed},              {"mask", result.mask},
                          {"view_fit", result.info.view_fit}, {"views", result.info.views},
                          {"engine", result.engine}};
  auto id = upload(ctx, std::move(file));
  if (!id.has_value()) {
    if (ctxErr(id.error())) return id.error();
    // Retrying is acceptable because the job has only this one file, so no earlier upload of the
    // same run can be duplicated.
    return fail(id.error().message(), true);
  }
  return std::vector<std::int64_t>{*id};
}

}  // namespace gw::jobs
