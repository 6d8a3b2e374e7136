// Object-3D jobs on a textured-mesh engine (TRELLIS.2 or Pixal3D): one
// ComfyUI graph makes geometry and colour texture from the cut-out picture,
// and the worker only finishes the engine's textured mesh.
#include <algorithm>
#include <cmath>
#include <span>

#include "core/text.h"
#include "jobs/object3d.h"
#include "mesh/textured.h"

namespace gw::jobs {

using comfy::Link;
using json::OrderedJson;

namespace {

// Side in pixels of the square picture and mask uploaded for the engine, and also the crop size
// asked of node "3"; both uses read this constant, so they change together.
constexpr int kEngineSide = 1024;
// Denominator of the stage progress: 56 counted steps fill the range from 10 to 85 percent, just
// under the 86 reported when the mesh is finished.
constexpr std::int64_t kAllSteps = 56;

}  // namespace

// Turns whole values into JSON integers, so 1.0 is written as 1 while 7.5 stays a real number. The
// 9e15 bound lies just under 2^53, below which a double holds every integer exactly, so the cast
// loses nothing. NaN and infinities fail the test and pass through unconverted.
OrderedJson realNumber(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// The first four arguments are links to other nodes' outputs, not values. Denoise 1 makes each
// stage sample from full noise, so the incoming latent gives the layout to fill rather than a
// picture to retouch.
comfy::Node sampler(const OrderedJson& model, const OrderedJson& positive, const OrderedJson& negative,
                    const OrderedJson& latent, std::int64_t seed, int steps, double cfg, const std::string& scheduler) {
  return {"KSampler",
          {{"model", model},
           {"positive", positive},
           {"negative", negative},
           {"latent_image", latent},
           {"seed", seed},
           {"steps", steps},
           {"cfg", realNumber(cfg)},
           {"sampler_name", "euler"},
           {"scheduler", scheduler},
           {"denoise", 1}}};
}

// Builds the whole graph as nodes keyed by id, where a Link names a node id and one of its
// outputs. Assignment order is therefore free: node "31" already refers to "40", which is filled
// in further down. Renaming an id means changing every Link to it, and "56" is also the id
// texturedFromImage waits for. The path is crop, structure, shape, upsampled shape, texture, then
// remeshing, unwrapping and baking.
comfy::Graph engineGraph(const std::string& image, const std::string& mask, std::int64_t faces, std::int64_t seed,
                         const detect::Engine3D& engine) {
  const bool pixal = engine.id == "pixal3d";
  comfy::Graph g;
  g["1"] = {"LoadImage", {{"image", image}}};
  // The mask is uploaded as a gray picture, so reading a single colour channel is enough to
  // recover it.
  g["2"] = {"LoadImageMask", {{"image", mask}, {"channel", "red"}}};
  g["3"] = {"ImageCropToMask",
            {{"images", Link("1", 0)},
             {"masks", Link("2", 0)},
             {"width", kEngineSide},
             {"height", kEngineSide},
             {"pad_factor", 1.1},
             {"grow_mask", 0},
             {"background", "#000000"}}};
  // Only Pixal3D needs the field of view: node "7" feeds the "camera_angle_x" input added to node
  // "40" below. The two conditions must stay in step, or that link would point at a node that does
  // not exist.
  if (pixal) {
    g["5"] = {"LoadMoGeModel", {{"model_name", engine.moge}}};
    g["6"] = {"MoGeInference",
              {{"moge_model", Link("5", 0)},
               {"image", Link("3", 0)},
               {"resolution_level", 9},
               {"fov_x_degrees", 0},
               {"batch_size", 4},
               {"force_projection", true},
               {"apply_mask", true},
               {"refine_steps", 3}}};
    g["7"] = {"MoGeGeometryToFOV", {{"moge_geometry", Link("6", 0)}, {"axis", "horizontal"}, {"unit", "degrees"}}};
  }
  g["10"] = {"CLIPVisionLoader", {{"clip_name", engine.vision}}};
  g["11"] = {"UNETLoader", {{"unet_name", engine.unet}, {"weight_dtype", "default"}}};
  g["12"] = {"VAELoader", {{"vae_name", engine.shape_vae}}};
  g["13"] = {"VAELoader", {{"vae_name", engine.tex_vae}}};
  // Two variants of the model "11" are derived here. "20" to "22" serve the structure sampler
  // "31", and "23" and "24" serve both shape samplers "34" and "36". Each override sets cfg 1 for
  // the end of the schedule, from 0.667 or 0.769 on, in place of the samplers' 7.5. The texture
  // sampler "39" takes "11" directly, since it runs at cfg 1 throughout.
  g["20"] = {"CFGOverride", {{"model", Link("11", 0)}, {"cfg", 1}, {"start_percent", 0.667}, {"end_percent", 1}}};
  g["21"] = {"RescaleCFG", {{"model", Link("20", 0)}, {"multiplier", 0.7}}};
  g["22"] = {"ModelSamplingSD3", {{"model", Link("21", 0)}, {"shift", 5}}};
  g["23"] = {"CFGOverride", {{"model", Link("11", 0)}, {"cfg", 1}, {"start_percent", 0.769}, {"end_percent", 1}}};
  g["24"] = {"RescaleCFG", {{"model", Link("23", 0)}, {"multiplier", 0.5}}};
  g["30"] = {"EmptyTrellis2LatentStructure", {{"batch_size", 1}}};
  // The four samplers use seed, seed + 1, seed + 2 and seed + 3, so a job seed of 5 gives 5, 6, 7
  // and 8: each stage draws its own noise, and one number still reproduces the whole object.
  g["31"] = sampler(Link("22", 0), Link("40", 0), Link("40", 1), Link("30", 0), seed, kEngineSteps[0], 7.5, "normal");
  g["32"] = {"VaeDecodeStructureTrellis2", {{"samples", Link("31", 0)}, {"vae", Link("12", 0)}, {"resolution", "32"}}};
  g["33"] = {"Trellis2ShapeStage", {{"positive", Link("40", 0)}, {"negative", Link("40", 1)}, {"voxel", Link("32", 0)}}};
  g["34"] = sampler(Link("24", 0), Link("33", 0), Link("33", 1), Link("33", 2), seed + 1, kEngineSteps[1], 7.5,
                    "normal");
  g["35"] = {"Trellis2UpsampleStage",
             {{"positive", Link("33", 0)},
              {"negative", Link("33", 1)},
              {"shape_latent", Link("34", 0)},
              {"vae", Link("12", 0)},
              {"target_resolution", 1536}}};
  g["36"] = sampler(Link("24", 0), Link("35", 0), Link("35", 1), Link("35", 2), seed + 2, kEngineSteps[2], 7.5,
                    "simple");
  // Both outputs matter later: 0 is the mesh, remeshed in "50" and used again as the baking
  // reference in "54", and 1 is the subdivision data that the texture decoder "41" needs to match
  // this shape.
  g["37"] = {"VaeDecodeShapeTrellis", {{"samples", Link("36", 0)}, {"vae", Link("12", 0)}}};
  g["38"] = {"Trellis2TextureStage",
             {{"positive", Link("35", 0)}, {"negative", Link("35", 1)}, {"shape_latent", Link("36", 0)}}};
  g["39"] = sampler(Link("11", 0), Link("38", 0), Link("38", 1), Link("38", 2), seed + 3, kEngineSteps[3], 1.0,
                    "normal");
  comfy::Node conditioning{pixal ? "Pixal3DConditioning" : "Trellis2Conditioning",
                           {{"clip_vision_model", Link("10", 0)}, {"image", Link("3", 0)}}};
  if (pixal) conditioning.inputs["camera_angle_x"] = Link("7", 0);
  g["40"] = std::move(conditioning);
  g["41"] = {"VaeDecodeTextureTrellis",
             {{"samples", Link("39", 0)}, {"vae", Link("13", 0)}, {"shape_subdivides", Link("37", 1)}}};
  g["50"] = {"RemeshMesh",
             {{"mesh", Link("37", 0)},
              {"resolution", 768},
              {"sign_mode", "udf"},
              {"sign_mode.qef", false},
              {"sign_mode.drop_inverted_components", false},
              {"sign_mode.drop_enclosed_components", false},
              {"band", 1},
              {"project_back", 0},
              {"fix_poles", false},
              {"smooth_iters", 20},
              {"drop_small_components", 0.01},
              {"precluster_max_verts", 20000000}}};
  // Reduction comes before unwrapping because the texture coordinates must belong to the final
  // triangles; reducing afterwards would disturb the layout the bake relies on.
  g["51"] = {"DecimateMesh", {{"mesh", Link("50", 0)}, {"target_face_count", faces}, {"placement_mode", "midpoint"}}};
  g["52"] = {"MeshSmoothNormals", {{"mesh", Link("51", 0)}, {"crease_angle", 180}}};
  g["53"] = {"UnwrapMesh",
             {{"mesh", Link("52", 0)},
              {"segmenter", "pec"},
              {"resolution", 2048},
              {"padding", 1},
              {"weld_distance", 0.0002}}};
  // The colours go onto the unwrapped, reduced mesh "53", while the reference is the mesh as
  // decoded in "37", because remeshing and reduction have moved the surface away from the voxels'
  // own.
  g["54"] = {"BakeTextureFromVoxel",
             {{"mesh", Link("53", 0)},
              {"voxel_colors", Link("41", 0)},
              {"texture_size", 2048},
              {"reference_mesh", Link("37", 0)}}};
  g["55"] = {"ApplyTextureToMesh",
             {{"mesh", Link("53", 0)},
              {"base_color", Link("54", 0)},
              {"metallic", Link("54", 1)},
              {"roughness", Link("54", 2)}}};
  g["56"] = {"SaveGLB", {{"mesh", Link("55", 0)}, {"filename_prefix", "gavrik/objet_" + engine.id}}};
  return g;
}

// A value lower than the previous one marks a new sampler stage; a repeated value adds nothing. If
// a stage ended at 12 and 1 arrives, the offset becomes 12, done is 13, and 10 + 13 × 75 ÷ 56
// gives 27 percent.
void StageProgress::operator()(std::int64_t value) {
  int pct = 0;
  {
    std::lock_guard lock(mu_);
    // Each sampler stage counts from zero again; what the finished stages
    // did is carried in the offset.
    if (value < last_) offset_ += last_;
    last_ = value;
    // The clamp keeps the percentage within 10 to 85 even if the server counts more steps than
    // expected.
    const std::int64_t done = std::clamp<std::int64_t>(value + offset_, 0, kAllSteps);
    pct = static_cast<int>(10 + done * 75 / kAllSteps);
  }
  // Called after the lock is released, so a slow callback, or one that leads back here, cannot
  // block on mu_.
  if (progress_) progress_(pct, "shape");
}

Result<mesh::Finished> texturedFromImage(const Context& ctx, comfy::Client& client, std::int64_t seed,
                                         std::int64_t faces, const std::string& name, const Progress& progress,
                                         const detect::Engine3D& engine, const mesh::Reference& reference) {
  // One random number names both uploads, which keeps jobs sharing a ComfyUI server from
  // overwriting each other's inputs.
  const long long n = static_cast<long long>(random63());
  auto image = client.Upload(ctx, text::Sprintf("gavrik_obj_%lld.png", n), squarePNG(reference.composite, kEngineSide));
  if (!image.has_value()) return comfyFail(image.error());
  auto mask =
      client.Upload(ctx, text::Sprintf("gavrik_obj_%lld_masque.png", n), squarePNG(mesh::Gray(reference.mask), kEngineSide));
  if (!mask.has_value()) return comfyFail(mask.error());

  StageProgress stages(progress);
  // The graph receives the names returned by the uploads, not the suggested ones. The callback
  // holds `stages` by reference, so that object has to outlive the run.
  auto glb = client.Run(ctx, engineGraph(*image, *mask, faces, seed, engine), "56",
                        [&stages](std::int64_t value, std::int64_t) { stages(value); });
  if (!glb.has_value()) return comfyFail(glb.error());

  if (progress) progress(86, "mesh");
  // The span only views the bytes held by `glb`, which must stay alive and unchanged until the
  // finishing returns.
  auto finished = mesh::FinishTextured(
      std::span(reinterpret_cast<const std::uint8_t*>(glb->data()), glb->size()), name, reference);
  // Not retried, unlike the client failures above, which comfyFail makes retryable unless the
  // job's context ended.
  if (!finished.has_value()) return fail("traitement du maillage : " + finished.error().message(), false);
  return std::move(*finished);
}

}  // namespace gw::jobs
