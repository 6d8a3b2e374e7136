// Texture jobs: square SDXL images for battle maps and game assets, each
// refined at 1.5× and, for tileable kinds, repaired along its wrap-around
// seams.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "core/text.h"
#include "jobs/comfy_jobs.h"

namespace gw::jobs {

using json::Json;
using json::OrderedJson;

namespace {

constexpr std::size_t kMaxPromptRunes = 1000;
// Must stay above 2, because each image also uses its seed plus 1 and plus 2. Starting from 100,
// the images take 100, 8019 and 15938, and their extra passes 101 and 102, 8020 and 8021, and so
// on.
constexpr std::int64_t kSeedStride = 7919;

// Also the list of kinds that ParseTexture accepts. An empty text, as for "free", is a valid kind
// that adds nothing to the prompt.
struct KindText {
  std::string_view kind;
  std::string_view text;
};
constexpr std::array<KindText, 5> kKinds = {{
    {"floor", "seamless texture, top-down orthographic view, flat even lighting, no shadows, tabletop battle map floor"},
    {"top", "seamless texture, top-down orthographic view, flat even lighting, no shadows, rough surface"},
    {"wall", "seamless texture, straight-on front orthographic view, flat even lighting, no shadows"},
    {"free", ""},
    {"object",
     "single isolated object, the whole object fully visible and centered, front view, plain pure white background, "
     "soft even studio lighting, no shadow on the ground, game asset"},
}};

// Each style is worded twice: surface for the texture kinds, object for the "object" kind.
// "classic" must stay first in the table, as texturePrompts falls back to entry 0.
struct StyleText {
  std::string_view style;
  std::string_view surface;
  std::string_view object;
};
constexpr std::array<StyleText, 5> kStyles = {{
    {"classic", "photorealistic, highly detailed, realistic materials", "realistic, detailed materials"},
    {"cartoon", "hand-painted stylized fantasy game texture, clean simple shapes, bold saturated colors, cel shaded",
     "stylized hand-painted game asset, bold saturated colors"},
    {"ink", "hand-drawn illustration, clean ink linework, flat muted colors, light values",
     "stylized hand-painted game asset, muted colors"},
    {"watercolor", "watercolor painting, soft pigment washes, visible paper grain, gentle muted colors",
     "stylized hand-painted game asset, soft muted colors"},
    {"parchment", "hand-drawn illustration, sepia ink linework, muted earthy brown tones",
     "stylized hand-painted game asset, muted earthy colors"},
}};

// The two long lists are defaults, used when the request brings no negative text of its own.
constexpr std::string_view kObjectNegative =
    "multiple objects, cropped, cut off, out of frame, scene, room, floor, ground, table surface, background scenery, "
    "cast shadow, reflection, text, watermark, logo, frame, border, person, hands, blurry, lowres";
constexpr std::string_view kSurfaceNegative =
    "perspective, vanishing point, horizon, sky, vignette, border, frame, text, watermark, signature, logo, people, "
    "character, creature, furniture, blurry, lowres, jpeg artifacts, harsh shadows, spotlight";
// Starts with a comma because it is appended to kSurfaceNegative. It is left out for "classic",
// whose prompt asks for a photorealistic look.
constexpr std::string_view kIllustratedNegative = ", photo, photorealistic, 3d render";

const KindText* findKind(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

const StyleText* findStyle(std::string_view style) {
  for (const auto& s : kStyles) {
    if (s.style == style) return &s;
  }
  return nullptr;
}

// Progress of one image's passes, mapped onto the whole job.
class Span {
 public:
  // Keeps a reference to progress, which must outlive the span.
  Span(const Progress& progress, int index, int count) : progress_(progress), index_(index), count_(count) {}

  void Start(double start, const char* step) const { report(start, step); }
  //! ComfyUI's step progress within a pass that starts at `start`.
  comfy::StepProgress Within(double start, double weight, const char* step) const {
    // The callback captures this, so the Span must live until the ComfyUI run that uses it has
    // ended. RunTexture keeps it in a local for the whole turn of the loop.
    return [this, start, weight, step](std::int64_t value, std::int64_t max) {
      // Without a usable total there is nothing to divide by, so the report is dropped.
      if (max < 1) return;
      const double done = static_cast<double>(std::clamp<std::int64_t>(value, 0, max));
      report(start + done * weight / static_cast<double>(max), step);
    };
  }

 private:
  void report(double at, const char* step) const {
    if (!progress_) return;
    // Each image gets an equal share of the job. For the second of two images at 0.65, (1 + 0.65)
    // * 100 / 2 = 82.5, reported as 82.
    const double pct = std::floor((index_ + at) * 100.0 / count_);
    progress_(static_cast<int>(std::clamp(pct, 0.0, 100.0)), step);
  }
  const Progress& progress_;
  int index_;
  int count_;
};

std::int64_t randomSeed31() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  // The mask keeps 31 bits, so the seed lies between 0 and 2147483647.
  return static_cast<std::int64_t>(gen() & 0x7FFFFFFF);
}

// Rounds 1.5 times the side down to a multiple of 64. 512 gives 768 and 1024 gives 1536 exactly,
// while 600 gives 900 and then 896.
int scaledSide(int side) { return static_cast<int>(std::floor(side * 1.5)) / 64 * 64; }

// Reads the output of node "9", the SaveImage node that base puts in each graph. A graph passed
// here must keep that id.
Result<imgx::Image> runForImage(const Context& ctx, comfy::Client& client, const comfy::Graph& graph,
                                const comfy::StepProgress& progress) {
  GW_ASSIGN_OR_RETURN(std::string bytes, client.Run(ctx, graph, "9", progress));
  return imgx::Decode(bytes);
}

}  // namespace

// Defaults are filled in before the checks, so an empty style passes as "classic". A checkpoint
// that is not lent here is the one refusal marked for retry, since another worker may have it.
Result<TextureParams> ParseTexture(std::string_view raw, const std::vector<std::string>& lent) {
  TextureParams p;
  GW_TRY(readParams(raw, "paramètres illisibles", [&](json::ObjectReader& r) {
    r.Field("model", p.model)
        .Field("prompt", p.prompt)
        .Field("kind", p.kind)
        .Field("style", p.style)
        .Field("negative", p.negative)
        .Field("size", p.size)
        .Field("count", p.count)
        .Field("seamless", p.seamless)
        .Field("seed", p.seed);
  }));
  p.prompt = std::string(text::TrimSpace(p.prompt));
  if (p.style.empty()) p.style = "classic";
  if (p.kind == "object") p.seamless = false;
  if (p.prompt.empty()) return fail("description vide", false);
  if (text::RuneCount(p.prompt) > kMaxPromptRunes || text::RuneCount(p.negative) > kMaxPromptRunes) {
    return fail("description trop longue", false);
  }
  if (findKind(p.kind) == nullptr) return fail("sorte de texture inconnue", false);
  if (findStyle(p.style) == nullptr) return fail("style inconnu", false);
  // These sizes are multiples of 128, so scaledSide loses nothing on them: 768, 1152 and 1536.
  if (p.size != 512 && p.size != 768 && p.size != 1024) return fail("taille non prise en charge", false);
  if (p.count < 1 || p.count > 4) return fail("nombre d'images hors limites", false);
  if (std::find(lent.begin(), lent.end(), p.model) == lent.end()) {
    return fail("checkpoint non prêté ici : " + p.model, true);
  }
  return p;
}

// Joins the user's prompt, the kind's text and the style's text, in that order. "moss" with kind
// "free" and style "classic" gives "moss, photorealistic, highly detailed, realistic materials". A
// negative text from the request replaces the default list entirely; it is not added to it.
std::pair<std::string, std::string> texturePrompts(const TextureParams& params) {
  const KindText* kind = findKind(params.kind);
  const StyleText* style = findStyle(params.style.empty() ? "classic" : params.style);
  // An unknown style falls back to the first entry, so this function also works on parameters that
  // did not pass through ParseTexture.
  if (style == nullptr) style = &kStyles[0];
  const bool object = params.kind == "object";

  std::vector<std::string> parts = {params.prompt};
  if (kind != nullptr && !kind->text.empty()) parts.emplace_back(kind->text);
  parts.emplace_back(object ? style->object : style->surface);
  std::string positive = text::Join(parts, ", ");

  std::string negative(text::TrimSpace(params.negative));
  if (negative.empty()) {
    if (object) {
      negative = kObjectNegative;
    } else {
      negative = kSurfaceNegative;
      if (style->style != "classic") negative += kIllustratedNegative;
    }
  }
  return {std::move(positive), std::move(negative)};
}

// Guesses the sampling settings from the checkpoint's name, ignoring case. The four words mark
// distilled models, which are made for few steps and low guidance: a name containing "Lightning"
// gets 8 steps and cfg 2.0, a plain one 28 steps and cfg 6.0.
Preset presetFor(std::string_view checkpoint) {
  const std::string name = text::ToLower(checkpoint);
  for (std::string_view word : {"turbo", "lightning", "hyper", "lcm"}) {
    if (name.find(word) != std::string::npos) return {8, "dpmpp_sde", "karras", 2.0};
  }
  return {28, "dpmpp_2m", "karras", 6.0};
}

// Builds the part common to the three passes: load, encode both prompts, sample, decode, save. The
// sampler has no latent_image yet, so a caller must set it on node "3" before running the graph.
// Node ids are fixed because callers add nodes and relink inputs by id.
comfy::Graph base(const std::string& checkpoint, const std::string& positive, const std::string& negative,
                  std::int64_t seed, int steps, double cfg, double denoise, const std::string& sampler,
                  const std::string& scheduler) {
  using comfy::Link;
  comfy::Graph g;
  // This loader has three outputs, which the links below pick by index: 0 is the model, 1 the
  // CLIP, 2 the VAE.
  g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", checkpoint}}};
  g["6"] = {"CLIPTextEncode", {{"text", positive}, {"clip", Link("4", 1)}}};
  g["7"] = {"CLIPTextEncode", {{"text", negative}, {"clip", Link("4", 1)}}};
  g["3"] = {"KSampler",
            {{"seed", seed},
             {"steps", steps},
             {"cfg", cfg},
             {"sampler_name", sampler},
             {"scheduler", scheduler},
             {"denoise", denoise},
             {"model", Link("4", 0)},
             {"positive", Link("6", 0)},
             {"negative", Link("7", 0)}}};
  g["8"] = {"VAEDecode", {{"samples", Link("3", 0)}, {"vae", Link("4", 2)}}};
  g["9"] = {"SaveImage", {{"filename_prefix", "gavrik/texture"}, {"images", Link("8", 0)}}};
  return g;
}

// Redraws the image at 1.5 times its size with a low denoise of 0.35, which adds detail but keeps
// the composition, then shrinks it back. The result has the size of the input, so the seam pass
// and the metadata need no adjustment.
Result<imgx::Image> refine(const Context& ctx, comfy::Client& client, const imgx::Image& image, std::int64_t seed,
                           const TextureJob& job, const comfy::StepProgress& progress) {
  using comfy::Link;
  const int w = image.width;
  const int h = image.height;
  // The seed in the file name keeps uploads of different images apart. The graph must use the name
  // that Upload returns.
  GW_ASSIGN_OR_RETURN(std::string name,
                      client.Upload(ctx, text::Sprintf("gavrik_ref_%lld.png", static_cast<long long>(seed)),
                                    imgx::EncodePNG(image)));
  // Seven tenths of the preset, but at least 12: 28 steps become 19, while 8 would become 5 and
  // are raised to 12.
  const int steps = std::max(12, job.preset.steps * 7 / 10);
  comfy::Graph g = base(job.model, job.positive, job.negative, seed, steps, job.preset.cfg, 0.35,
                        job.preset.sampler, job.preset.scheduler);
  g["1"] = {"LoadImage", {{"image", name}}};
  g["2"] = {"ImageScale",
            {{"image", Link("1", 0)},
             {"upscale_method", "lanczos"},
             {"width", scaledSide(w)},
             {"height", scaledSide(h)},
             {"crop", "disabled"}}};
  g["10"] = {"VAEEncode", {{"pixels", Link("2", 0)}, {"vae", Link("4", 2)}}};
  g["3"].inputs["latent_image"] = Link("10", 0);
  g["11"] = {"ImageScale",
             {{"image", Link("8", 0)}, {"upscale_method", "lanczos"}, {"width", w}, {"height", h}, {"crop", "disabled"}}};
  // Replaces the link made by base, so that the image is saved after the downscale and not
  // straight from the decoder.
  g["9"].inputs["images"] = Link("11", 0);
  GW_ASSIGN_OR_RETURN(imgx::Image out, runForImage(ctx, client, g, progress));
  return imgx::Resize(std::move(out), w, h);
}

// Rolls the image so that its wrap-around edges lie inside the picture, then has the model repaint
// a cross over them. The result stays in the rolled position, which is harmless for a tile since
// it repeats.
Result<imgx::Image> fixSeams(const Context& ctx, comfy::Client& client, const imgx::Image& image,
                             std::int64_t seed, const TextureJob& job, const comfy::StepProgress& progress) {
  using comfy::Link;
  const int w = image.width;
  const int h = image.height;
  const imgx::Image rolled = imgx::Roll(image);
  // The cross grows with the image: 512 / 9 gives 56 and 1024 / 9 gives 113. Below a width of 216
  // the minimum of 24 applies.
  const imgx::Mask mask = imgx::CrossMask(w, h, std::max(24, w / 9));
  GW_ASSIGN_OR_RETURN(std::string name,
                      client.Upload(ctx, text::Sprintf("gavrik_seam_%lld.png", static_cast<long long>(seed)),
                                    imgx::WithHole(rolled, mask)));
  comfy::Graph g = base(job.model, job.positive, job.negative, seed, job.preset.steps, job.preset.cfg, 0.75,
                        job.preset.sampler, job.preset.scheduler);
  g["1"] = {"LoadImage", {{"image", name}}};
  g["10"] = {"VAEEncode", {{"pixels", Link("1", 0)}, {"vae", Link("4", 2)}}};
  // The loader's mask output is 1 where the upload is transparent: inside the cross.
  g["11"] = {"SetLatentNoiseMask", {{"samples", Link("10", 0)}, {"mask", Link("1", 1)}}};
  g["3"].inputs["latent_image"] = Link("11", 0);
  GW_ASSIGN_OR_RETURN(imgx::Image out, runForImage(ctx, client, g, progress));
  // Encoding and decoding through the VAE alters pixels outside the cross too, so the result is
  // mixed with the rolled image under the same mask. The resize comes first to match their sizes.
  return imgx::Mix(imgx::Resize(std::move(out), w, h), rolled, mask);
}

// Makes the images one after the other and emits each as soon as it is ready. An error on a later
// image therefore leaves the earlier ones delivered.
Result<void> RunTexture(const Context& ctx, const std::string& comfy_url, const Progress& progress,
                        const TextureEmit& emit, const TextureParams& params) {
  auto client = comfy::Client::New(comfy_url);
  auto [positive, negative] = texturePrompts(params);
  const TextureJob job{params.model, std::move(positive), std::move(negative), presetFor(params.model)};
  // Tests for presence and not for zero, so a requested seed of 0 is kept.
  const std::int64_t seed = params.seed.has_value() ? *params.seed : randomSeed31();
  const bool seamless = params.seamless && params.kind != "object";
  // At least one, as Span divides by it.
  const int count = std::max(1, params.count);

  for (int i = 0; i < count; ++i) {
    const std::int64_t v = seed + kSeedStride * i;
    const Span span(progress, i, count);

    span.Start(0, "image");
    comfy::Graph g = base(job.model, job.positive, job.negative, v, job.preset.steps, job.preset.cfg, 1.0,
                          job.preset.sampler, job.preset.scheduler);
    g["5"] = {"EmptyLatentImage", {{"width", params.size}, {"height", params.size}, {"batch_size", 1}}};
    g["3"].inputs["latent_image"] = comfy::Link("5", 0);
    // The first pass is the one that must succeed, since without it there is nothing to deliver.
    auto bytes = client->Run(ctx, g, "9", span.Within(0, 0.5, "image"));
    if (!bytes.has_value()) return comfyFail(bytes.error());
    auto decoded = imgx::Decode(*bytes);
    if (!decoded.has_value()) return fail("image illisible de ComfyUI", true);
    imgx::Image image = std::move(*decoded);

    // The detail and seam passes improve an image that already exists: when
    // they fail, the job still delivers what it has.
    span.Start(0.5, "detail");
    if (auto refined = refine(ctx, *client, image, v + 2, job, span.Within(0.5, 0.3, "detail"));
        refined.has_value()) {
      image = std::move(*refined);
    } else if (ctx.Done()) {
      // A cancelled job is not a failed pass: it stops here, where any other failure keeps the
      // unrefined image.
      return ctx.Check().error();
    }

    // Goes into the metadata and tells how the edges were treated: "none", "inpaint" when ComfyUI
    // repainted them, "blend" when that failed.
    std::string seams = "none";
    if (seamless) {
      span.Start(0.8, "seams");
      if (auto fixed = fixSeams(ctx, *client, image, v + 1, job, span.Within(0.8, 0.2, "seams"));
          fixed.has_value()) {
        image = std::move(*fixed);
        seams = "inpaint";
      } else if (ctx.Done()) {
        return ctx.Check().error();
      } else {
        // This fallback works on the pixels here and needs no ComfyUI run.
        image = imgx::BlendTileable(image, 0.25);
        seams = "blend";
      }
    }

    span.Start(0.97, "upload");
    // The seed recorded is the image's own and not the job's. Sent back as the seed of a new job
    // with the same parameters, it becomes the seed of that job's first image.
    OrderedJson meta = {{"prompt", params.prompt}, {"model", params.model}, {"seed", v},
                        {"kind", params.kind},     {"style", params.style}, {"size", params.size},
                        {"seams", seams},          {"steps", job.preset.steps}, {"cfg", job.preset.cfg}};
    GW_TRY(emit(i, imgx::EncodeJPEG(image, 90), imgx::ThumbJPEG(image), std::move(meta)));
  }
  return Ok();
}

// The returned function holds its own ctx and upload but a plain pointer to ids, so the vector
// must outlive it. Names count from one: index 0 becomes "texture_1.jpg".
TextureEmit TextureUploader(const Context& ctx, UploadFn upload, std::vector<std::int64_t>* ids) {
  return [ctx, upload = std::move(upload), ids](int index, std::string jpeg, std::string thumb,
                                                OrderedJson meta) -> Result<void> {
    ResultFile file;
    file.data = std::move(jpeg);
    file.file_name = text::Sprintf("texture_%d.jpg", index + 1);
    file.content_type = "image/jpeg";
    file.thumb = std::move(thumb);
    file.thumb_name = text::Sprintf("texture_%d_vignette.jpg", index + 1);
    file.thumb_type = "image/jpeg";
    file.meta = std::move(meta);
    auto id = upload(ctx, std::move(file));
    if (!id.has_value()) {
      // Passed on unwrapped, so that Retryable still sees a context error.
      if (ctxErr(id.error())) return id.error();
      // Once an image is on the site, another worker would start the job over
      // beside a partial result.
      return fail(id.error().message(), ids->empty());
    }
    // Added after a successful upload, which is what lets the ids->empty() test above tell whether
    // the site already holds an image of this job.
    ids->push_back(*id);
    return Ok();
  };
}

// The ids come back in image order. On an error they are not returned, even if some images were
// uploaded.
Result<std::vector<std::int64_t>> RunTextureJob(const Context& ctx, const std::string& comfy_url,
                                                const Progress& progress, const UploadFn& upload,
                                                const TextureParams& params) {
  std::vector<std::int64_t> ids;
  GW_TRY(RunTexture(ctx, comfy_url, progress, TextureUploader(ctx, upload, &ids), params));
  return ids;
}

}  // namespace gw::jobs
