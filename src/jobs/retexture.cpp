// Retexture jobs: depth sheet → ComfyUI paint (and detail) pass → bake.
#include "jobs/retexture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <span>

#include "core/text.h"
#include "imgx/imgx.h"
#include "mesh/mesh.h"
#include "mesh/paint.h"

namespace gw::jobs {

using json::OrderedJson;

namespace {

// Counted in characters, not bytes, so an accented letter costs one.
constexpr std::size_t kMaxPromptRunes = 1000;
// Side of one view in the depth sheet. The paint pass runs at the sheet's size and the detail pass
// at 1.5 times it, so raising this raises the cost of both.
constexpr int kCell = 512;
constexpr int kTextureBudget = 2048;

// The object texts of the style table the texture jobs share.
struct StyleText {
  std::string_view style;
  std::string_view text;
};
// "classic" must stay first: RunRetexture falls back to the first entry when a style is not found,
// and ParseRetexture uses that name as the default.
constexpr std::array<StyleText, 5> kStyles = {{
    {"classic", "realistic, detailed materials"},
    {"cartoon", "stylized hand-painted game asset, bold saturated colors"},
    {"ink", "stylized hand-painted game asset, muted colors"},
    {"watercolor", "stylized hand-painted game asset, soft muted colors"},
    {"parchment", "stylized hand-painted game asset, muted earthy colors"},
}};

// Joined after the user's description and before the style text, so both passes ask for one
// consistent object across the views.
constexpr std::string_view kSheetPrompt =
    "the same single object seen from six different angles, multi-view reference sheet, consistent colors and "
    "materials in every view, plain black background, soft even lighting, no shadows, game asset texture";
constexpr std::string_view kNegative =
    "different objects, inconsistent colors, scene, room, floor, background scenery, cast shadow, text, watermark, "
    "logo, frame, border, grid lines, person, hands, blurry, lowres";

// The pointer leads into the static table, so it stays valid and must not be freed. The match is
// exact and case-sensitive; null means unknown.
const StyleText* findStyle(std::string_view style) {
  for (const auto& s : kStyles) {
    if (s.style == style) return &s;
  }
  return nullptr;
}

// Seeds a fresh generator on each call, so no state is shared between threads. Callers trim the 64
// bits to the range they need.
std::uint64_t randomBits() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  return gen();
}

// The side of the detail pass: 1.5 times, down to a multiple of 64.
int detailSide(int side) { return static_cast<int>(std::floor(side * 1.5)) / 64 * 64; }

// ComfyUI's step progress mapped onto [from, from + span).
comfy::StepProgress within(const Progress& progress, int from, int span, const char* step) {
  // Holds `progress` by reference and `step` as a bare pointer, so both must outlive the callback.
  // RunRetexture passes its own parameter and string literals.
  return [&progress, from, span, step](std::int64_t value, std::int64_t max) {
    // A maximum below 1 would divide by zero on the next line.
    if (!progress || max < 1) return;
    // With from 5 and span 55, step 10 of 20 reports 5 + 27 = 32. The last step reports 60, the
    // value the detail pass starts from.
    progress(from + static_cast<int>(std::clamp<std::int64_t>(value, 0, max) * span / max), step);
  };
}

// The painting as a picture when it decodes and has the sheet's 3 : 2
// proportions (within a pixel of height); the bake maps both axes with one
// scale, so any other shape would put the views in the wrong places.
Result<imgx::Image> paintedSheet(std::string_view bytes) {
  auto image = imgx::Decode(bytes);
  if (!image.has_value()) return fail("image illisible de ComfyUI", true);
  // Widened to 64 bits so that the products in the next test cannot overflow.
  const std::int64_t w = image->width, h = image->height;
  // 1536 × 1024 gives a difference of 0, and 1025 rows give 3, still accepted; 1026 give 6 and are
  // refused. The minimum sizes stop tiny pictures such as 1 × 1, which the tolerance alone would
  // let through.
  if (w < 3 || h < 2 || std::abs(3 * h - 2 * w) > 3) return fail("image illisible de ComfyUI", true);
  return std::move(*image);
}

}  // namespace

// Reads the fields, then checks them one by one; the first failing check decides the error. The
// checkpoint test alone is marked for retry, as it depends on what this worker lends and not on
// the request.
Result<RetextureParams> ParseRetexture(std::string_view raw, const std::vector<std::string>& lent_checkpoints) {
  RetextureParams p;
  GW_TRY(readParams(raw, "paramètres illisibles", [&](json::ObjectReader& r) {
    r.Field("input", p.input)
        .Field("name", p.name)
        .Field("model", p.model)
        .Field("prompt", p.prompt)
        .Field("style", p.style)
        .Field("seed", p.seed);
  }));
  // Trimmed before the checks, so a description of blanks counts as empty and padding does not use
  // up the length limit.
  p.prompt = std::string(text::TrimSpace(p.prompt));
  // Has to precede the findStyle check, because the table has no entry for an empty style.
  if (p.style.empty()) p.style = "classic";
  if (!p.input.starts_with(kInputPrefix)) return fail("adresse d'entrée invalide", false);
  if (p.prompt.empty()) return fail("description vide", false);
  if (text::RuneCount(p.prompt) > kMaxPromptRunes) return fail("description trop longue", false);
  if (findStyle(p.style) == nullptr) return fail("style inconnu", false);
  if (std::find(lent_checkpoints.begin(), lent_checkpoints.end(), p.model) == lent_checkpoints.end()) {
    return fail("checkpoint non prêté ici : " + p.model, true);
  }
  return p;
}

DepthControlNet depthControlNet(const std::vector<std::string>& names) {
  // The key is the outer loop, so a "depth" name anywhere in the list beats an earlier "union"
  // one: {"union-sdxl", "depth-sdxl"} gives the second, with is_union false.
  for (std::string_view key : {"depth", "union"}) {
    for (const auto& name : names) {
      // Lower case serves the matching only; the name is returned as spelled, since ComfyUI looks
      // it up by that spelling.
      const std::string lower = text::ToLower(name);
      // A name such as "depth-sd15" is passed over, having neither "xl" nor "union". For the
      // "union" key the second half holds by itself.
      const bool fits = lower.find(key) != std::string::npos &&
                        (lower.find("xl") != std::string::npos || lower.find("union") != std::string::npos);
      if (fits) return {name, lower.find("union") != std::string::npos};
    }
  }
  // The empty name is the sign of no match, which RunRetexture turns into its failure.
  return {};
}

// Extends the graph of `base` and relies on its node ids: 3 for the sampler, 4 for the checkpoint,
// 6 and 7 for the two prompts, 9 for the saved picture. Renumbering there breaks the links here.
// The added nodes start at 20 to stay clear of them.
comfy::Graph paintGraph(const std::string& checkpoint, const std::string& prompt, std::int64_t seed, int steps,
                        const std::string& depth_image, bool is_union, double cfg, double denoise,
                        const std::string& sampler, const std::string& scheduler, const std::string& controlnet,
                        int width, int height) {
  using comfy::Link;
  comfy::Graph g = base(checkpoint, prompt, std::string(kNegative), seed, steps, cfg, denoise, sampler, scheduler);
  g["9"].inputs["filename_prefix"] = "gavrik/texture3d";
  g["20"] = {"LoadImage", {{"image", depth_image}}};
  // The depth sheet is uploaded once at its own size and scaled here for each pass. Cropping is
  // off, since losing an edge would shift the views against the painting.
  g["21"] = {"ImageScale",
             {{"image", Link("20", 0)},
              {"upscale_method", "bilinear"},
              {"width", width},
              {"height", height},
              {"crop", "disabled"}}};
  g["22"] = {"ControlNetLoader", {{"control_net_name", controlnet}}};
  // Node "23" exists only for a union model, and the control_net link below follows the same flag,
  // so that it never points to an absent node.
  if (is_union) g["23"] = {"SetUnionControlNetType", {{"control_net", Link("22", 0)}, {"type", "depth"}}};
  // Guidance stops at 90% of the sampling, which leaves the last steps free of the depth
  // constraint.
  g["24"] = {"ControlNetApplyAdvanced",
             {{"positive", Link("6", 0)},
              {"negative", Link("7", 0)},
              {"control_net", is_union ? Link("23", 0) : Link("22", 0)},
              {"image", Link("21", 0)},
              {"strength", 0.9},
              {"start_percent", 0},
              {"end_percent", 0.9},
              {"vae", Link("4", 2)}}};
  // Without this rewiring the sampler would still read the plain prompts and the depth guidance
  // would have no effect.
  g["3"].inputs["positive"] = Link("24", 0);
  g["3"].inputs["negative"] = Link("24", 1);
  return g;
}

// Exactly 12 MiB passes. The size in the message is rounded down, so 13,000,000 bytes are reported
// as 12.
Result<void> checkResultSize(std::size_t bytes) {
  if (bytes > kMaxResultMeshBytes) {
    return fail(text::Sprintf("objet trop lourd (%zu Mo)", bytes / 1048576), false);
  }
  return Ok();
}

// Runs the stages in a fixed order, as each needs the one before: mesh, depth sheet, first
// painting, optional detail painting, bake. The same mesh and sheet serve the rendering and the
// bake, which is what puts each painted view back on the right faces.
Result<Retextured> RunRetexture(const Context& ctx, const std::string& comfy_url,
                                const std::vector<std::string>& controlnets, const Progress& progress,
                                const RetextureParams& params, std::string_view glb) {
  using comfy::Link;
  const auto report = [&](int pct, const char* step) {
    if (progress) progress(pct, step);
  };
  // Checked before the mesh is read, so a worker without a depth ControlNet gives up at once.
  const DepthControlNet controlnet = depthControlNet(controlnets);
  if (controlnet.name.empty()) return fail("aucun ControlNet de profondeur prêté ici", true);

  // The mesh, cut to the face budget before anything is rendered.
  report(2, "prepare");
  auto read = mesh::ReadGLB(std::span(reinterpret_cast<const std::uint8_t*>(glb.data()), glb.size()));
  if (!read.has_value()) return fail("objet illisible : " + read.error().message(), false);
  mesh::Mesh m = std::move(*read);
  // The reduced mesh replaces `m`, because the bake must work on the same faces the sheet was
  // rendered from.
  if (static_cast<std::int64_t>(m.faces.size()) > kMaxRetextureFaces) {
    m = mesh::Decimate(m.vertices, m.faces, kMaxRetextureFaces);
  }
  const mesh::Sheet sheet = mesh::DepthSheet(m.vertices, m.faces, kCell);

  auto client = comfy::Client::New(comfy_url);
  // The shift clears the sign bit, so the name never holds a minus sign.
  auto depth = client->Upload(
      ctx, text::Sprintf("gavrik_depth_%lld.png", static_cast<long long>(randomBits() >> 1)), imgx::EncodePNG(sheet.img));
  if (!depth.has_value()) return comfyFail(depth.error());

  const Preset preset = presetFor(params.model);
  // A seed that was given is used as it is, 0 included; otherwise 31 random bits are drawn. It is
  // returned in the result, so the choice is known afterwards.
  const std::int64_t seed =
      params.seed.has_value() ? *params.seed : static_cast<std::int64_t>(randomBits() & 0x7FFFFFFF);
  // Covers parameters that did not come through ParseRetexture: an empty style means "classic",
  // and an unknown one takes the table's first text below.
  const StyleText* style = findStyle(params.style.empty() ? "classic" : params.style);
  const std::string positive = text::Join(
      {params.prompt, std::string(kSheetPrompt), std::string((style != nullptr ? style : &kStyles[0])->text)}, ", ");

  // Paint pass at the sheet's size.
  const int width = sheet.img.width, height = sheet.img.height;
  comfy::Graph paint = paintGraph(params.model, positive, seed, preset.steps, *depth, controlnet.is_union, preset.cfg,
                                  1.0, preset.sampler, preset.scheduler, controlnet.name, width, height);
  // paintGraph leaves the latent open. This pass starts from an empty one at the sheet's size with
  // full denoise, so nothing of an earlier picture enters.
  paint["5"] = {"EmptyLatentImage", {{"width", width}, {"height", height}, {"batch_size", 1}}};
  paint["3"].inputs["latent_image"] = Link("5", 0);
  report(5, "paint");
  auto painted_bytes = client->Run(ctx, paint, "9", within(progress, 5, 55, "paint"));
  // Unlike the detail pass this one is essential, so its failure ends the job.
  if (!painted_bytes.has_value()) return comfyFail(painted_bytes.error());

  // Detail pass at 1.5 times the size over the first painting. It only
  // improves a painting that already exists: when it fails for any reason
  // but the end of the job, the first painting is kept.
  std::optional<imgx::Image> painted;
  // Looks at the context and not at the error it is given: an ended job yields the error to
  // return, anything else yields nothing and the first painting stands.
  const auto degrade = [&](const Error&) -> std::optional<Error> {
    if (ctx.Done()) return ctx.Check().error();
    return std::nullopt;
  };
  auto painted_name = client->Upload(ctx, text::Sprintf("gavrik_tx_%lld.png", static_cast<long long>(seed)),
                                     *painted_bytes);
  if (painted_name.has_value()) {
    // A sheet of 1536 × 1024 becomes 2304 × 1536. A side of 1000 gives 1500, cut down to 1472.
    const int dw = detailSide(width), dh = detailSide(height);
    // Denoise 0.35 reworks the first painting without replacing it. The steps are 70% of the
    // preset's but at least 12: 30 gives 21, and 10 gives 12 instead of 7. The next seed brings
    // different noise from the first pass.
    comfy::Graph detail = paintGraph(params.model, positive, seed + 1, std::max(12, preset.steps * 7 / 10), *depth,
                                     controlnet.is_union, preset.cfg, 0.35, preset.sampler, preset.scheduler,
                                     controlnet.name, dw, dh);
    detail["30"] = {"LoadImage", {{"image", *painted_name}}};
    detail["31"] = {"ImageScale",
                    {{"image", Link("30", 0)},
                     {"upscale_method", "lanczos"},
                     {"width", dw},
                     {"height", dh},
                     {"crop", "disabled"}}};
    // Encodes the enlarged painting as the sampler's starting latent, where the paint pass had an
    // empty one.
    detail["32"] = {"VAEEncode", {{"pixels", Link("31", 0)}, {"vae", Link("4", 2)}}};
    detail["3"].inputs["latent_image"] = Link("32", 0);
    report(60, "detail");
    auto detailed = client->Run(ctx, detail, "9", within(progress, 60, 30, "detail"));
    if (detailed.has_value()) {
      // A detail painting that does not decode as a sheet is a failed pass.
      if (auto image = paintedSheet(*detailed); image.has_value()) painted = std::move(*image);
    } else if (auto end = degrade(detailed.error())) {
      return *end;
    }
  } else if (auto end = degrade(painted_name.error())) {
    return *end;
  }
  // The first painting is decoded and checked for shape only when it is needed. If it is unusable
  // too, nothing is left to bake and the job fails.
  if (!painted.has_value()) {
    GW_ASSIGN_OR_RETURN(imgx::Image first, paintedSheet(*painted_bytes));
    painted = std::move(first);
  }

  // Bake and write.
  report(92, "mesh");
  Retextured out;
  {
    // The mesh and the model are released here, with the stage that used them.
    mesh::Model model = mesh::Bake(m.vertices, m.faces, *painted, kTextureBudget, sheet);
    // Bake was the last to read the mesh, so its memory is released before the GLB is written.
    m = {};
    model.name = std::string(text::TrimSpace(params.name));
    const std::vector<std::uint8_t> file = mesh::WriteGLB(model);
    // Checked before the copy into the result, so an oversized file is never handed on.
    GW_TRY(checkResultSize(file.size()));
    out.glb.assign(file.begin(), file.end());
  }

  report(97, "upload");
  // Made from the painting and the sheet's layout, not from the finished model, so it needs no
  // further rendering.
  out.thumb = mesh::FrontThumb(*painted, sheet);
  out.seed = seed;
  return out;
}

// Fetches, repaints and uploads in turn, and an error at one stage skips the rest. Errors from
// RunRetexture pass through unchanged, with their own retry flag.
Result<std::vector<std::int64_t>> RunRetextureJob(const Context& ctx, const std::string& comfy_url,
                                                  const std::vector<std::string>& controlnets,
                                                  const RetextureParams& params, const FetchFn& fetch,
                                                  const UploadFn& upload, const Progress& progress) {
  if (progress) progress(0, "download");
  auto input = fetch(ctx, params.input);
  if (!input.has_value()) {
    // Tested before the error is reworded; otherwise a cancelled job would look like a failed
    // download and be marked for retry.
    if (ctxErr(input.error())) return input.error();
    return fail("objet d'entrée : " + input.error().message(), true);
  }
  GW_ASSIGN_OR_RETURN(Retextured result, RunRetexture(ctx, comfy_url, controlnets, progress, params, *input));
  ResultFile file;
  file.data = std::move(result.glb);
  file.file_name = "objet.glb";
  file.content_type = "model/gltf-binary";
  file.thumb = std::move(result.thumb);
  file.thumb_name = "objet_vignette.png";
  file.thumb_type = "image/png";
  // Records the seed actually used, since the one in the parameters may be absent.
  file.meta = OrderedJson{{"model", params.model}, {"seed", result.seed}};
  auto id = upload(ctx, std::move(file));
  if (!id.has_value()) {
    // Same order as for the download: the context's own error goes out untouched, and other upload
    // failures become retryable.
    if (ctxErr(id.error())) return id.error();
    return fail(id.error().message(), true);
  }
  return std::vector<std::int64_t>{*id};
}

}  // namespace gw::jobs
