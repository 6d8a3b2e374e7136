// The job runners that drive ComfyUI: textures (SDXL images, detail pass,
// seam repair), background removal (subject mask, cut-out) and audio
// (Stable Audio, MP3).
//
// Each runner takes plain values and callbacks so that the agent decides how
// inputs are fetched and results uploaded. Every failure worded here is a
// job error (see fail) with the retry decision of its table; failures of the
// ComfyUI client go through comfyFail; the job context's own error comes back
// unchanged when the job was cancelled or timed out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comfy/comfy.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "imgx/imgx.h"
#include "jobs/jobs.h"

namespace gw::jobs {

// ---- result files ----

//! One result file for the site, with its preview and its details.
struct ResultFile {
  std::string data;          //!< the file's bytes
  std::string file_name;     //!< a suggested name ("texture_1.jpg"); the site may ignore it
  std::string content_type;  //!< "image/jpeg", "image/png", "audio/mpeg"
  std::string thumb;         //!< preview bytes; empty when none
  std::string thumb_name;    //!< suggested preview name; empty when none
  std::string thumb_type;    //!< the preview's content type; empty when none
  json::OrderedJson meta = json::OrderedJson::object();  //!< the details shown with the file
};

//! Uploads one result of the running job and returns the id the site gave
//! it. The agent binds it to the site upload with the job id.
using UploadFn = std::function<Result<std::int64_t>(const Context& ctx, ResultFile file)>;

//! Fetches one input file of the job by its site path, within its limit.
using FetchFn = std::function<Result<std::string>(const Context& ctx, const std::string& path)>;

// ---- textures ----

struct TextureParams {
  std::string model;     //!< "model": SDXL checkpoint, lent here
  std::string prompt;    //!< "prompt": trimmed, 1..1000 code points
  std::string kind;      //!< "kind": floor, top, wall, free, object
  std::string style;     //!< "style": classic (default), cartoon, ink, watercolor, parchment
  std::string negative;  //!< "negative": replaces the built-in negative text; ≤ 1000 code points
  int size = 0;          //!< "size": 512, 768 or 1024
  int count = 0;         //!< "count": 1..4
  bool seamless = false; //!< "seamless": forced false for "object"
  std::optional<std::int64_t> seed;  //!< "seed": random when absent
};

//! Decodes and checks the parameters of a "textures" job against the lent
//! checkpoints. Failures (retry no unless said): "paramètres illisibles",
//! "description vide", "description trop longue", "sorte de texture
//! inconnue", "style inconnu", "taille non prise en charge", "nombre d'images
//! hors limites", "checkpoint non prêté ici : %s" (retry yes).
Result<TextureParams> ParseTexture(std::string_view raw, const std::vector<std::string>& lent);

//! (positive, negative): the description, the kind's and the style's texts
//! joined with ", "; the job's negative text or the built-in one.
std::pair<std::string, std::string> texturePrompts(const TextureParams& params);

struct Preset {
  int steps = 0;
  std::string sampler;
  std::string scheduler;
  double cfg = 0;
};
//! Few-step sampling for distilled checkpoints (turbo, lightning, hyper,
//! lcm in the name), the classic SDXL preset otherwise.
Preset presetFor(std::string_view checkpoint);

//! The text-to-image graph shared by every pass: loader "4", prompts "6" and
//! "7", sampler "3" (its "latent_image" left to the caller), decoder "8",
//! saver "9".
comfy::Graph base(const std::string& checkpoint, const std::string& positive, const std::string& negative,
                  std::int64_t seed, int steps, double cfg, double denoise, const std::string& sampler,
                  const std::string& scheduler);

//! What every pass of one texture job shares.
struct TextureJob {
  std::string model;
  std::string positive;
  std::string negative;
  Preset preset;
};

//! The detail pass: the image upscaled 1.5× (to a multiple of 64), re-sampled
//! at denoise 0.35 and brought back to its size.
Result<imgx::Image> refine(const Context& ctx, comfy::Client& client, const imgx::Image& image, std::int64_t seed,
                           const TextureJob& job, const comfy::StepProgress& progress);
//! The seam pass: the image rolled by half its size, a soft cross over the
//! former edges repainted at denoise 0.75. The result stays rolled.
Result<imgx::Image> fixSeams(const Context& ctx, comfy::Client& client, const imgx::Image& image,
                             std::int64_t seed, const TextureJob& job, const comfy::StepProgress& progress);

//! Receives each finished image: its index, JPEG bytes, JPEG preview and
//! details. An error ends the job with that error; later images are not made.
using TextureEmit =
    std::function<Result<void>(int index, std::string jpeg, std::string thumb, json::OrderedJson meta)>;

//! Makes `params.count` images with seeds seed + 7919 i (seed random in
//! [0, 2³¹) when absent), each through an image pass (its failure ends the
//! job), a detail pass and, when seamless, a seam pass (theirs degrade the
//! image unless the job's context ended), then hands it to `emit`. Progress:
//! image i spans [i, i+1) × 100 ÷ count; "image" from 0 (weight 0.5),
//! "detail" from 0.5 (0.3), "seams" from 0.8 (0.2), "upload" at 0.97.
Result<void> RunTexture(const Context& ctx, const std::string& comfy_url, const Progress& progress,
                        const TextureEmit& emit, const TextureParams& params);

//! The emit of a "textures" job: uploads each image as "image/jpeg" with its
//! JPEG preview and details, appending the file id to `ids`. A failed upload
//! ends the job with the upload's text, retryable only when no image of the
//! job was uploaded yet (the site would otherwise get a partial job twice).
TextureEmit TextureUploader(const Context& ctx, UploadFn upload, std::vector<std::int64_t>* ids);

//! The whole "textures" run for the agent: RunTexture with TextureUploader;
//! returns the ids of the uploaded images, in order.
Result<std::vector<std::int64_t>> RunTextureJob(const Context& ctx, const std::string& comfy_url,
                                                const Progress& progress, const UploadFn& upload,
                                                const TextureParams& params);

// ---- background removal ----

struct BgRemovalParams {
  std::string input;  //!< "input": site path under "/api/worker/files/"
  std::string name;   //!< "name": display name of the job
};

inline constexpr std::string_view kInputPrefix = "/api/worker/files/";
inline constexpr std::size_t kMaxInputImageBytes = 12u << 20;

//! Decodes the parameters of a "bg_removal" job. A JSON decoding failure is
//! returned unchanged; an input outside "/api/worker/files/" gives "adresse
//! d'entrée invalide" (retry no).
Result<BgRemovalParams> ParseBgRemoval(std::string_view raw);

struct Cutout {
  std::string png;    //!< transparent PNG, best compression
  std::string thumb;  //!< PNG preview within 256 × 256
  int width = 0;
  int height = 0;
};

//! Runs the background-removal graph with `model` on the image and composes
//! the cut-out. Progress 5 "upload", 15..85 "cutout", 90 "upload".
//! Failures: comfyFail of the client's; "images illisibles de ComfyUI" (retry
//! yes); those of cutout.
Result<Cutout> RunBgRemoval(const Context& ctx, const std::string& comfy_url, const std::string& model,
                            std::string image, const Progress& progress);

//! The source's colours with the mask's red as alpha, cropped to the subject
//! (mask ≥ 9) with a margin of max(W, H) ÷ 50, fitted within 2048. Fails
//! (retry no) with "le sujet occupe presque toute l'image : rien à détourer"
//! above 85 % coverage and "aucun sujet trouvé dans l'image" below 0.5 %.
Result<Cutout> cutout(const imgx::Image& source, const imgx::Image& mask);

//! The whole "bg_removal" run for the agent: "aucun modèle de détourage
//! prêté" (retry yes) without lent model; progress 0 "download"; the input
//! fetched (a failure gives "image d'entrée : " + its text, retry yes);
//! RunBgRemoval with the first lent model; the PNG uploaded with its PNG
//! preview and {"model"} (a failure gives the upload's text, retry yes).
//! Returns the one file id.
Result<std::vector<std::int64_t>> RunBgRemovalJob(const Context& ctx, const std::string& comfy_url,
                                                  const std::vector<std::string>& lent,
                                                  const BgRemovalParams& params, const FetchFn& fetch,
                                                  const UploadFn& upload, const Progress& progress);

// ---- audio ----

struct AudioParams {
  std::string prompt;    //!< "prompt": trimmed, 1..600 code points
  std::string negative;  //!< "negative": trimmed, ≤ 600 code points
  std::string kind;      //!< "kind": sfx, music, loop
  double seconds = 0;    //!< "seconds": 1..30 for sfx, 1..120 otherwise
  std::string name;      //!< "name": display name
  std::optional<std::int64_t> seed;  //!< "seed": random when absent or negative
};

//! Decodes and checks the parameters of an "audio" job (all failures retry
//! no): "paramètres de son illisibles", "description du son absente ou trop
//! longue", "« sans » trop long", "sorte de son inconnue : %s", "durée hors
//! des bornes : %.1f s".
Result<AudioParams> ParseAudio(std::string_view raw);

//! The lent checkpoint that suits the kind (by the words of its preference
//! list), else the first lent one, else empty.
std::string AudioModel(const std::vector<std::string>& lent, const std::string& kind);

//! The Stable Audio graph; a loop's description gains ", continuous seamless
//! ambience" unless it mentions a loop. Saver "8".
comfy::Graph AudioGraph(const std::string& checkpoint, const std::string& encoder, std::int64_t seed,
                        const std::string& prompt, const std::string& negative, const std::string& kind,
                        double seconds);

struct AudioResult {
  std::string mp3;
  std::string checkpoint;
  std::int64_t seed = 0;
};

//! Makes the sound. "aucun modèle de son prêté" (retry yes) without a
//! checkpoint or encoder; seed random in [0, 2⁴⁰) unless given and not
//! negative; progress 10..90 "sound", 95 "upload"; a file under 1000 bytes
//! gives "son vide rendu par ComfyUI" (retry yes).
Result<AudioResult> RunAudio(const Context& ctx, const std::string& comfy_url, const std::vector<std::string>& lent,
                             const std::string& encoder, const AudioParams& params, const Progress& progress);

//! The whole "audio" run for the agent: RunAudio, then the MP3 uploaded as
//! "audio/mpeg" without preview with {"model", "seed"} (a failure gives the
//! upload's text, retry yes). Returns the one file id.
Result<std::vector<std::int64_t>> RunAudioJob(const Context& ctx, const std::string& comfy_url,
                                              const std::vector<std::string>& lent, const std::string& encoder,
                                              const AudioParams& params, const UploadFn& upload,
                                              const Progress& progress);

}  // namespace gw::jobs
