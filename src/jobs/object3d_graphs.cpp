// Object-3D jobs: the subject's cut-out, the conversion of pictures the
// worker cannot decode, and the ComfyUI graphs that make Hunyuan3D shapes
// and SV3D orbit views.
#include <algorithm>
#include <cmath>
#include <random>
#include <span>

#include "core/text.h"
#include "jobs/object3d.h"
#include "platform/platform.h"

namespace gw::jobs {

using comfy::Link;

namespace {

// Used both for white-bordered pictures in subjectMask and for SV3D frames in generatedViews, so a
// change here moves both cut-outs.
constexpr int kWhiteTolerance = 22;
constexpr int kUniformTolerance = 30;
// Limits on the subject's share of the mask. For 1,000,000 cells a subject over 850,000 or under
// 2,000 is refused, while the two limits themselves pass.
constexpr double kMaxShare = 0.85;
constexpr double kMinShare = 0.002;
constexpr int kShapeSide = 1024;
// Side of the uploaded picture and also the width and height given to SV3D_Conditioning, so the
// two stay equal.
constexpr int kSV3DSide = 576;
// sv3dGraph asks for 21 frames and generatedViews reads none beyond index 18, so 20 frames are
// enough to index without a further bounds check.
constexpr std::size_t kMinFrames = 20;
// Seed distance between candidates. A job seed of 100 gives 100, 8019 and 15938 for the first
// three.
constexpr std::int64_t kCandidateStride = 7919;

// The span points into the caller's bytes without copying them, so they must outlive it.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The model's mask picture as cells of the source picture's size.
std::optional<mesh::Mask> maskFromPicture(std::string_view bytes, int width, int height) {
  auto decoded = imgx::Decode(bytes);
  if (!decoded.has_value()) return std::nullopt;
  // The model's mask may come back in another size, and the loop below indexes by the source's
  // width and height, hence the size check after resizing.
  const imgx::Image scaled = imgx::Resize(imgx::ToNRGBA(std::move(*decoded)), width, height);
  if (scaled.width != width || scaled.height != height) return std::nullopt;
  mesh::Mask mask = mesh::NewMask(width, height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = scaled.Row(y);
    for (int x = 0; x < width; ++x) {
      // The mask is saved as a grey picture, so the first of the four channels is enough. Resizing
      // can leave in-between values at the edges; 127 becomes background and 128 subject. The cast
      // comes before the product so that it is not computed as int.
      mask.b[static_cast<std::size_t>(y) * width + x] = row[4 * x] >= 128 ? 1 : 0;
    }
  }
  return mask;
}

}  // namespace

// Gives a value from 0 to 2^63 - 1: the shift drops one bit, which keeps the sign bit clear in the
// signed result.
std::int64_t random63() {
  // One generator per thread, seeded on the thread's first call, so concurrent jobs need no lock.
  static thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    // Two 32-bit draws fill the 64-bit seed. The cast must come before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    return std::mt19937_64((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  }();
  return static_cast<std::int64_t>(gen() >> 1);
}

std::string squarePNG(const imgx::Image& picture, int side) { return imgx::EncodePNG(imgx::Resize(picture, side, side)); }

// Samples the four edges at regular steps and says yes when at least 80% of the samples are near
// white. Alpha is not looked at; subjectMask has tried it before.
bool whiteBorder(const imgx::Image& picture) {
  if (picture.Empty() || !picture.WellFormed()) return false;
  const int w = picture.width, h = picture.height;
  // The step grows with the picture, so the cost stays bounded: 1024 pixels give a step of 8 and
  // 128 columns. The floor of 1 keeps the loops advancing on sides under 128.
  const int s = std::max(1, w / 128), t = std::max(1, h / 128);
  std::int64_t white = 0, all = 0;
  const auto sample = [&](int x, int y) {
    const std::uint8_t* p = picture.Row(y) + 4 * x;
    ++all;
    if (p[0] > 234 && p[1] > 234 && p[2] > 234) ++white;
  };
  for (int x = 0; x < w; x += s) {
    sample(x, 0);
    sample(x, h - 1);
  }
  for (int y = 0; y < h; y += t) {
    sample(0, y);
    sample(w - 1, y);
  }
  // The 80% test in whole numbers: of 512 samples 410 pass (4100 against 4096) and 409 do not.
  return all > 0 && white * 10 >= all * 8;
}

// Uploads first, because LoadImage needs the name ComfyUI returns. Node "5" is the output
// subjectMask asks for, so its id must match there.
Result<comfy::Graph> bgGraph(const Context& ctx, comfy::Client& client, const imgx::Image& picture,
                             const std::string& model) {
  GW_ASSIGN_OR_RETURN(std::string name,
                      client.Upload(ctx, text::Sprintf("gavrik_fig_%lld.png", static_cast<long long>(random63())),
                                    imgx::EncodePNG(picture)));
  comfy::Graph g;
  g["1"] = {"LoadImage", {{"image", name}}};
  g["2"] = {"LoadBackgroundRemovalModel", {{"bg_removal_name", model}}};
  g["3"] = {"RemoveBackground", {{"image", Link("1", 0)}, {"bg_removal_model", Link("2", 0)}}};
  // SaveImage takes pictures, not masks, so the mask is turned into one here and read back by
  // maskFromPicture.
  g["4"] = {"MaskToImage", {{"mask", Link("3", 0)}}};
  g["5"] = {"SaveImage", {{"filename_prefix", "gavrik/figurine_masque"}, {"images", Link("4", 0)}}};
  return g;
}

// Tries the sources in order, alpha, white border, model, then uniform background, and keeps the
// first that yields a mask. The returned string names the one used, and the share limits at the
// end apply to whichever it was.
Result<std::pair<mesh::Mask, std::string>> subjectMask(const Context& ctx, comfy::Client& client,
                                                       const imgx::Image& picture, const std::string& bg_model,
                                                       const Progress& progress) {
  std::optional<std::pair<mesh::Mask, std::string>> found;
  if (auto [alpha, meaningful] = mesh::AlphaMask(picture); meaningful) {
    found.emplace(std::move(alpha), "alpha");
  } else if (whiteBorder(picture)) {
    found.emplace(mesh::ObjectMask(picture, kWhiteTolerance), "white");
  } else if (!bg_model.empty()) {
    if (progress) progress(4, "cutout");
    // The model only improves on the uniform-background guess below: any
    // failure of its own falls through to it, but the end of the job does not.
    auto graph = bgGraph(ctx, client, picture, bg_model);
    // A failed upload is carried into the same Result as a failed run, so the checks below cover
    // both.
    Result<std::string> file = graph.has_value() ? client.Run(ctx, *graph, "5", nullptr)
                                                 : Result<std::string>(graph.error());
    if (!file.has_value() && ctxErr(file.error())) return file.error();
    if (file.has_value()) {
      // A mask that does not decode leaves `found` empty, which leads to the uniform guess just as
      // a failed run does.
      if (auto mask = maskFromPicture(*file, picture.width, picture.height)) found.emplace(std::move(*mask), "birefnet");
    }
  }
  if (!found.has_value()) {
    auto [uniform, ok] = mesh::UniformBgMask(picture, kUniformTolerance);
    if (!ok) return fail("fond trop chargé : détourez l'image d'abord", false);
    found.emplace(std::move(uniform), "uniform");
  }
  // Catches masks that took nearly everything or nearly nothing. The failures are marked as not to
  // be retried, since the picture itself has to change.
  const double share = mesh::Share(found->first);
  if (share > kMaxShare) return fail("le sujet occupe presque toute l'image : détourez-la d'abord", false);
  if (share < kMinShare) return fail("aucun sujet trouvé dans l'image", false);
  return std::move(*found);
}

// Does nothing unless the variable names a folder. Write results are dropped on purpose, so a full
// disk cannot fail the job, and the modes give access to the owner alone.
void keepRaw(std::string_view glb, std::int64_t seed, const mesh::Reference& reference) {
  const auto dir = platform::GetEnv("GAVRIK_KEEP_RAW");
  if (!dir.has_value() || dir->empty()) return;
  if (!platform::MakeDirs(*dir, 0700).has_value()) return;
  const std::string base = platform::JoinPath(*dir, text::Sprintf("brut-%lld", static_cast<long long>(seed)));
  (void)platform::WriteFile(base + ".glb", glb, 0600);
  (void)platform::WriteFile(base + ".png", imgx::EncodePNG(reference.cutout), 0600);
}

// Sends the bytes through a load-and-save graph, so ComfyUI does the decoding and returns a PNG
// that imgx can read.
Result<imgx::Image> toPNG(const Context& ctx, comfy::Client& client, std::string bytes) {
  GW_ASSIGN_OR_RETURN(std::string name,
                      client.Upload(ctx, text::Sprintf("gavrik_src_%lld.png", static_cast<long long>(random63())),
                                    std::move(bytes)));
  comfy::Graph g;
  g["1"] = {"LoadImage", {{"image", name}}};
  g["2"] = {"SaveImage", {{"filename_prefix", "gavrik/source"}, {"images", Link("1", 0)}}};
  GW_ASSIGN_OR_RETURN(std::string png, client.Run(ctx, g, "2", nullptr));
  auto picture = imgx::Decode(png);
  if (!picture.has_value()) return fail("image illisible de ComfyUI", true);
  return imgx::ToNRGBA(std::move(*picture));
}

// The checkpoint loader feeds three branches: output 0 is the model, 1 the CLIP vision encoder, 2
// the VAE. `image` must be a name returned by an upload, and shapeFromImage reads node "10".
comfy::Graph hunyuanGraph(const std::string& checkpoint, const std::string& image, std::int64_t seed) {
  // One flag drives both the crop mode and the latent resolution (4096 or 3072), so the two
  // settings cannot disagree about the checkpoint's version.
  const bool v21 = isHunyuan21(checkpoint);
  comfy::Graph g;
  g["1"] = {"ImageOnlyCheckpointLoader", {{"ckpt_name", checkpoint}}};
  // The sampler must link to this node rather than to the loader, otherwise the shift has no
  // effect.
  g["2"] = {"ModelSamplingAuraFlow", {{"model", Link("1", 0)}, {"shift", 1}}};
  g["3"] = {"LoadImage", {{"image", image}}};
  g["4"] = {"CLIPVisionEncode",
            {{"clip_vision", Link("1", 1)}, {"image", Link("3", 0)}, {"crop", v21 ? "center" : "none"}}};
  g["5"] = {"Hunyuan3Dv2Conditioning", {{"clip_vision_output", Link("4", 0)}}};
  g["6"] = {"EmptyLatentHunyuan3Dv2", {{"resolution", v21 ? 4096 : 3072}, {"batch_size", 1}}};
  g["7"] = {"KSampler",
            {{"model", Link("2", 0)},
             {"seed", seed},
             {"steps", 50},
             {"cfg", 5},
             {"sampler_name", "euler"},
             {"scheduler", "normal"},
             {"positive", Link("5", 0)},
             {"negative", Link("5", 1)},
             {"latent_image", Link("6", 0)},
             {"denoise", 1}}};
  g["8"] = {"VAEDecodeHunyuan3D",
            {{"samples", Link("7", 0)}, {"vae", Link("1", 2)}, {"num_chunks", 8000}, {"octree_resolution", 384}}};
  // The decoded voxel field is cut into a surface at this threshold, so changing it moves the skin
  // of the shape.
  g["9"] = {"VoxelToMesh", {{"voxel", Link("8", 0)}, {"algorithm", "surface net"}, {"threshold", 0.6}}};
  g["10"] = {"SaveGLB", {{"mesh", Link("9", 0)}, {"filename_prefix", "gavrik/objet"}}};
  return g;
}

comfy::Graph sv3dGraph(const std::string& checkpoint, const std::string& image, std::int64_t seed,
                       double elevation) {
  comfy::Graph g;
  g["1"] = {"ImageOnlyCheckpointLoader", {{"ckpt_name", checkpoint}}};
  g["2"] = {"LoadImage", {{"image", image}}};
  // Yields positive, negative and the latent on outputs 0, 1 and 2, so this graph needs no
  // separate empty latent. The 21 frames leave 20 steps of 18 degrees for a full turn;
  // generatedViews relies on that 18, so change both together.
  g["3"] = {"SV3D_Conditioning",
            {{"clip_vision", Link("1", 1)},
             {"init_image", Link("2", 0)},
             {"vae", Link("1", 2)},
             {"width", kSV3DSide},
             {"height", kSV3DSide},
             {"video_frames", 21},
             {"elevation", realNumber(elevation)}}};
  // Guidance rises linearly over the frames, from 1 at the first to the sampler's 2.5 at the last.
  g["4"] = {"VideoLinearCFGGuidance", {{"model", Link("1", 0)}, {"min_cfg", 1}}};
  g["5"] = {"KSampler",
            {{"model", Link("4", 0)},
             {"seed", seed},
             {"steps", 30},
             {"cfg", 2.5},
             {"sampler_name", "euler"},
             {"scheduler", "karras"},
             {"positive", Link("3", 0)},
             {"negative", Link("3", 1)},
             {"latent_image", Link("3", 2)},
             {"denoise", 1}}};
  g["6"] = {"VAEDecode", {{"samples", Link("5", 0)}, {"vae", Link("1", 2)}}};
  g["7"] = {"SaveImage", {{"images", Link("6", 0)}, {"filename_prefix", "gavrik/sv3d"}}};
  return g;
}

// Runs one graph per candidate on a single uploaded picture and keeps the shape whose ShapeFit
// against the reference mask is highest. The winning seed is returned with it, not the job's seed.
Result<Shape> shapeFromImage(const Context& ctx, comfy::Client& client, const std::string& checkpoint,
                             std::int64_t seed, const Progress& progress, const mesh::Reference& reference,
                             const Object3DParams& params) {
  auto image = client.Upload(ctx, text::Sprintf("gavrik_obj_%lld.png", static_cast<long long>(random63())),
                             squarePNG(reference.composite, kShapeSide));
  if (!image.has_value()) return comfyFail(image.error());

  // Zero or negative counts still run one candidate, which also keeps the division below defined.
  const std::int64_t count = std::max<std::int64_t>(1, params.candidates);
  // Candidates share progress 10 to 85. With three, each gets 25 and they start at 10, 35 and 60;
  // halfway through the second reports 47.
  const double span = 75.0 / static_cast<double>(count);
  std::optional<Shape> best;
  // Starts below zero so that a negative score can still be stored; the check after the loop then
  // refuses it, while a score of exactly 0 is accepted.
  double best_score = -2;
  bool any_ran = false;
  for (std::int64_t i = 0; i < count; ++i) {
    const double from = 10.0 + static_cast<double>(i) * span;
    if (progress) progress(static_cast<int>(std::floor(from)), "shape");
    const std::int64_t candidate_seed = seed + kCandidateStride * i;
    auto glb = client.Run(ctx, hunyuanGraph(checkpoint, *image, candidate_seed), "10",
                          [&](std::int64_t value, std::int64_t max) {
                            if (!progress || max < 1) return;
                            const double v = static_cast<double>(std::clamp<std::int64_t>(value, 0, max));
                            progress(static_cast<int>(std::floor(from + v * span / static_cast<double>(max))),
                                     "shape");
                          });
    if (!glb.has_value()) {
      if (ctxErr(glb.error())) return glb.error();
      // A failed candidate is skipped as long as another may succeed. ComfyUI's error is reported
      // only when the last one fails and none ran before it.
      if (i == count - 1 && !any_ran) return comfyFail(glb.error());
      continue;
    }
    any_ran = true;
    // Must come before the move into `best`, and it keeps losing candidates too.
    keepRaw(*glb, candidate_seed, reference);
    const double score = mesh::ShapeFit(bytesOf(*glb), reference.mask);
    // Strictly greater, so a tie keeps the earlier candidate.
    if (score > best_score) {
      best_score = score;
      best = Shape{std::move(*glb), candidate_seed};
    }
  }
  if (!best.has_value() || best_score < 0) return fail("Hunyuan3D n'a produit aucune forme lisible", true);
  return std::move(*best);
}

// These views are an extra: any failure, the end of the job included, comes back as an empty list
// and not as an error.
std::vector<mesh::ViewSource> generatedViews(const Context& ctx, comfy::Client& client, const std::string& checkpoint,
                                             const mesh::FitFunc& fit, std::int64_t seed,
                                             const mesh::Reference& reference, const mesh::Camera& camera) {
  auto image = client.Upload(ctx, text::Sprintf("gavrik_sv3d_%lld.png", static_cast<long long>(random63())),
                             squarePNG(reference.composite, kSV3DSide));
  if (!image.has_value()) return {};
  // A camera pitch of 75 asks for 60, and -45 asks for -30.
  const double elevation = std::clamp(camera.pitch, -30.0, 60.0);
  auto frames = client.RunAll(ctx, sv3dGraph(checkpoint, *image, seed, elevation), "7", nullptr);
  if (!frames.has_value() || frames->size() < kMinFrames) return {};

  struct Frame {
    imgx::Image picture;
    mesh::Mask mask;
  };
  // Only the frames used below are decoded.
  const auto usable = [&](std::size_t k) -> std::optional<Frame> {
    auto picture = imgx::Decode((*frames)[k]);
    if (!picture.has_value()) return std::nullopt;
    imgx::Image nrgba = imgx::ToNRGBA(std::move(*picture));
    mesh::Mask mask = mesh::ObjectMask(nrgba, kWhiteTolerance);
    // A frame without a subject gives the fit nothing to match, so it is treated like one that
    // does not decode.
    if (mesh::count(mask) == 0) return std::nullopt;
    return Frame{std::move(nrgba), std::move(mask)};
  };
  // Builds the fit's search around an expected yaw, with pitch held within 8 of the camera's: 10
  // gives 2 to 18.
  const auto around = [&](double yaw) {
    return mesh::FitOpts{yaw, 12, camera.pitch - 8, camera.pitch + 8};
  };

  // SV3D orbits one way or the other depending on the model; the first
  // frames tell which by fitting better on one side.
  double plus = 0, minus = 0;
  // Frames 2 and 3 stand at 36 and 54 degrees, where the two directions are well apart; near 0 or
  // 180 they would nearly coincide. An unusable frame adds to neither sum, so the comparison stays
  // even.
  for (std::size_t k : {2u, 3u}) {
    auto frame = usable(k);
    if (!frame.has_value()) continue;
    const double turn = 18.0 * static_cast<double>(k);
    plus += fit(frame->mask, around(camera.yaw + turn)).iou;
    minus += fit(frame->mask, around(camera.yaw - turn)).iou;
  }
  // A tie, including the case where neither frame was usable, means the positive direction.
  const double direction = minus > plus ? -1 : 1;

  std::vector<mesh::ViewSource> views;
  // Takes every third frame, from 54 to 324 degrees. Unusable ones are skipped, so the result may
  // hold fewer than six views.
  for (std::size_t k = 3; k <= 18; k += 3) {
    auto frame = usable(k);
    if (!frame.has_value()) continue;
    mesh::ViewSource view;
    view.img = std::move(frame->picture);
    view.mask = std::move(frame->mask);
    view.opts = around(camera.yaw + direction * 18.0 * static_cast<double>(k));
    view.weight = 0.7;
    view.soft = true;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace gw::jobs
