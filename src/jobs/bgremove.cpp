// Background-removal jobs: ComfyUI finds the subject's mask, the worker
// composes the transparent cut-out, crops it to the subject and bounds it.
#include <algorithm>
#include <random>

#include "core/text.h"
#include "jobs/comfy_jobs.h"

namespace gw::jobs {

using json::Json;
using json::OrderedJson;

namespace {

// Mask values up to this are background noise, not subject.
constexpr int kSubjectThreshold = 9;
// Compared with the mean mask value over the whole picture, not with a count of subject pixels.
constexpr double kMaxCoverage = 0.85;
constexpr double kMinCoverage = 0.005;
// Bounds the crop, not the source, so a small subject in a large picture keeps its full
// resolution.
constexpr int kMaxSide = 2048;

// Dropping one of the 64 bits keeps the signed result non-negative. It serves to name the upload,
// not to seed a model.
std::int64_t randomSeed63() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  return static_cast<std::int64_t>(gen() >> 1);
}

// Saves two pictures from one run: the mask as node "5" and the loaded source as node "6".
// RunBgRemoval fetches and decodes them by these ids, so the numbers must match there.
comfy::Graph bgGraph(const std::string& image, const std::string& model) {
  using comfy::Link;
  comfy::Graph g;
  g["1"] = {"LoadImage", {{"image", image}}};
  g["2"] = {"LoadBackgroundRemovalModel", {{"bg_removal_name", model}}};
  g["3"] = {"RemoveBackground", {{"image", Link("1", 0)}, {"bg_removal_model", Link("2", 0)}}};
  g["4"] = {"MaskToImage", {{"mask", Link("3", 0)}}};
  g["5"] = {"SaveImage", {{"filename_prefix", "gavrik/detourage_masque"}, {"images", Link("4", 0)}}};
  g["6"] = {"SaveImage", {{"filename_prefix", "gavrik/detourage_source"}, {"images", Link("1", 0)}}};
  return g;
}

}  // namespace

Result<BgRemovalParams> ParseBgRemoval(std::string_view raw) {
  BgRemovalParams p;
  auto v = json::Parse(raw);
  if (!v.has_value()) return v.error();
  // JSON null passes this test and is left to the reader; arrays, strings, numbers and booleans
  // stop here with their type named.
  if (!v->is_object() && !v->is_null()) return Error("json: cannot unmarshal " + json::TypeName(*v) + " into params");
  json::ObjectReader r(*v);
  r.Field("input", p.input).Field("name", p.name);
  GW_TRY(r.Status());
  // RunBgRemovalJob hands this string to fetch without checking it again, so the prefix has to be
  // enforced here.
  if (!p.input.starts_with(kInputPrefix)) return fail("adresse d'entrée invalide", false);
  return p;
}

// Turns the mask into the alpha channel of the source, replacing any alpha it had, and measures
// coverage and the subject's box in the same loop. The picture is rejected or cropped only once
// those totals are complete, then bounded and encoded.
Result<Cutout> cutout(const imgx::Image& source_in, const imgx::Image& mask_in) {
  // Decoded pictures are already in the working form; only others are copied.
  imgx::Image converted;
  const bool ready = source_in.format == imgx::PixelFormat::NRGBA && source_in.min_x == 0 && source_in.min_y == 0 &&
                     source_in.WellFormed();
  if (!ready) converted = imgx::ToNRGBA(source_in);
  const imgx::Image& source = ready ? source_in : converted;
  const int w = source.width;
  const int h = source.height;
  if (w <= 0 || h <= 0) return fail("aucun sujet trouvé dans l'image", false);
  const imgx::Image mask = imgx::Resize(imgx::ToNRGBA(mask_in), w, h);

  // Compose and measure in one pass.
  imgx::Image out = imgx::Image::New(w, h);
  double sum = 0;
  // The box starts inverted so that the first subject pixel sets all four sides. If no pixel
  // reaches the threshold, right stays at −1, which is tested below.
  int left = w, top = h, right = -1, bottom = -1;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = source.Row(y);
    const std::uint8_t* m = mask.Row(y);
    std::uint8_t* dst = out.Row(y);
    for (int x = 0; x < w; ++x) {
      const std::uint8_t a = m[4 * x];
      dst[4 * x] = src[4 * x];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + 2];
      dst[4 * x + 3] = a;
      // Every mask value counts towards coverage, even those below the threshold, so soft edges
      // weigh in proportion to their opacity. Only the box ignores faint pixels.
      sum += a;
      if (a >= kSubjectThreshold) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  // In a 100 × 100 picture, 2500 fully opaque pixels give 637500 / 255 / 10000 = 0.25.
  const double coverage = sum / 255.0 / (static_cast<double>(w) * h);
  if (coverage > kMaxCoverage) return fail("le sujet occupe presque toute l'image : rien à détourer", false);
  // The second test catches a faint, even haze: a mask of 8 everywhere covers about 0.031, above
  // the minimum, yet no pixel reaches the threshold and there is no box to crop.
  if (coverage < kMinCoverage || right < 0) return fail("aucun sujet trouvé dans l'image", false);

  // Crop to the subject with a small margin.
  const int margin = std::max(w, h) / 50;
  const int x0 = std::max(0, left - margin);
  // right and bottom are inclusive while x1 and y1 are exclusive, hence the + 1. With left 100,
  // right 299, margin 20 and w 1000, the crop runs from 80 to 320, so it is 240 wide.
  const int x1 = std::min(w, right + margin + 1);
  const int y0 = std::max(0, top - margin);
  const int y1 = std::min(h, bottom + margin + 1);
  imgx::Image crop = imgx::Image::New(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y) {
    std::copy_n(out.Row(y) + 4 * x0, 4 * (x1 - x0), crop.Row(y - y0));
  }

  if (crop.width > kMaxSide || crop.height > kMaxSide) {
    const imgx::Size fit = imgx::Fit(crop.width, crop.height, kMaxSide);
    // Fit keeps the proportions, so 4096 × 1024 becomes 2048 × 512. Resize weights colours by
    // alpha, which keeps the colours of fully transparent pixels from bleeding into the subject's
    // edge.
    crop = imgx::Resize(std::move(crop), fit.width, fit.height);
  }
  Cutout result;
  result.png = imgx::EncodePNGBest(crop);
  result.thumb = imgx::ThumbPNG(crop);
  result.width = crop.width;
  result.height = crop.height;
  return result;
}

// Uploads the picture, runs the graph and passes both decoded outputs to cutout. Progress runs
// from 5 for the upload to 15 through 85 during the graph, then 90 before composing.
Result<Cutout> RunBgRemoval(const Context& ctx, const std::string& comfy_url, const std::string& model,
                            std::string image, const Progress& progress) {
  const auto report = [&](int pct, const std::string& step) {
    if (progress) progress(pct, step);
  };
  report(5, "upload");
  auto client = comfy::Client::New(comfy_url);
  // The random number makes it unlikely that two jobs upload under the same name.
  auto name = client->Upload(ctx, text::Sprintf("gavrik_bg_%lld.png", static_cast<long long>(randomSeed63())),
                             std::move(image));
  if (!name.has_value()) return comfyFail(name.error());

  report(15, "cutout");
  auto files = client->RunOutputs(ctx, bgGraph(*name, model), {"5", "6"}, [&](std::int64_t value, std::int64_t max) {
    // Without a positive max there is no ratio to compute, so the update is skipped. Step 1 of 2
    // reports 15 + 35 = 50.
    if (max >= 1) report(15 + static_cast<int>(std::clamp<std::int64_t>(value, 0, max) * 70 / max), "cutout");
  });
  if (!files.has_value()) return comfyFail(files.error());
  auto mask = imgx::Decode((*files)["5"]);
  auto source = imgx::Decode((*files)["6"]);
  if (!mask.has_value() || !source.has_value()) return fail("images illisibles de ComfyUI", true);

  report(90, "upload");
  return cutout(*source, *mask);
}

// Checks for a lent model before downloading, so a job that cannot run transfers nothing. The
// first name in the list is used, and it is also the one recorded in the metadata.
Result<std::vector<std::int64_t>> RunBgRemovalJob(const Context& ctx, const std::string& comfy_url,
                                                  const std::vector<std::string>& lent,
                                                  const BgRemovalParams& params, const FetchFn& fetch,
                                                  const UploadFn& upload, const Progress& progress) {
  if (lent.empty()) return fail("aucun modèle de détourage prêté", true);
  if (progress) progress(0, "download");
  auto input = fetch(ctx, params.input);
  if (!input.has_value()) {
    // Errors recognised by ctxErr go back untouched, before the message is prefixed and wrapped in
    // a new failure.
    if (ctxErr(input.error())) return input.error();
    return fail("image d'entrée : " + input.error().message(), true);
  }
  GW_ASSIGN_OR_RETURN(Cutout cut, RunBgRemoval(ctx, comfy_url, lent.front(), std::move(*input), progress));
  ResultFile file;
  file.data = std::move(cut.png);
  file.file_name = "detourage.png";
  file.content_type = "image/png";
  file.thumb = std::move(cut.thumb);
  file.thumb_name = "detourage_vignette.png";
  file.thumb_type = "image/png";
  file.meta = OrderedJson{{"model", lent.front()}};
  auto id = upload(ctx, std::move(file));
  if (!id.has_value()) {
    if (ctxErr(id.error())) return id.error();
    return fail(id.error().message(), true);
  }
  return std::vector<std::int64_t>{*id};
}

}  // namespace gw::jobs
