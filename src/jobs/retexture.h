// Retexture jobs: a user's GLB repainted from a text description. The mesh
// is rendered into a sheet of six depth views, ComfyUI paints the sheet with
// an SDXL checkpoint guided by a depth ControlNet (and refines it in a
// second, larger pass), and the painting is baked back onto the same
// geometry as a textured GLB with a PNG thumbnail of the front view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/comfy.h"
#include "core/context.h"
#include "core/error.h"
#include "jobs/comfy_jobs.h"
#include "jobs/jobs.h"

namespace gw::jobs {

struct RetextureParams {
  std::string input;   //!< "input": site path of the GLB under "/api/worker/files/"
  std::string name;    //!< "name": object name written into the GLB
  std::string model;   //!< "model": SDXL checkpoint lent for "textures"
  std::string prompt;  //!< "prompt": trimmed, 1..1000 characters
  std::string style;   //!< "style": classic (default), cartoon, ink, watercolor, parchment
  std::optional<std::int64_t> seed;  //!< "seed": random in [0, 2³¹) when absent
};

//! Largest input GLB fetched from the site, and largest result returned.
inline constexpr std::size_t kMaxInputMeshBytes = 16u << 20;
inline constexpr std::size_t kMaxResultMeshBytes = 12u << 20;
//! Meshes are cut to this many faces before anything is rendered.
inline constexpr std::int64_t kMaxRetextureFaces = 100000;

//! Decodes and checks a "retexture" job's parameters, in this order (retry
//! no unless said): "paramètres illisibles", "adresse d'entrée invalide",
//! "description vide", "description trop longue", "style inconnu",
//! "checkpoint non prêté ici : %s" (retry yes). `lent_checkpoints` are the
//! models lent for "textures".
Result<RetextureParams> ParseRetexture(std::string_view raw, const std::vector<std::string>& lent_checkpoints);

//! The depth ControlNet to use: the first name (lower-cased) holding "depth"
//! and "xl" or "union", else the first holding "union" and "xl" or "union";
//! `is_union` when the chosen name holds "union". Empty name when none fits.
struct DepthControlNet {
  std::string name;
  bool is_union = false;
};
DepthControlNet depthControlNet(const std::vector<std::string>& names);

//! The texture graph of `base` with the fixed negative text, saving under
//! "gavrik/texture3d", guided by the depth picture `depth_image` scaled to
//! width × height through the ControlNet (with a "depth" union type when
//! `is_union`). The sampler's latent input is left to the caller.
comfy::Graph paintGraph(const std::string& checkpoint, const std::string& prompt, std::int64_t seed, int steps,
                        const std::string& depth_image, bool is_union, double cfg, double denoise,
                        const std::string& sampler, const std::string& scheduler, const std::string& controlnet,
                        int width, int height);

struct Retextured {
  std::string glb;    //!< the textured GLB
  std::string thumb;  //!< PNG 256 × 256 of the front view
  std::int64_t seed = 0;
};

//! Repaints the mesh in `glb`. Progress: 2 "prepare", 5..60 "paint",
//! 60..90 "detail", 92 "mesh", 97 "upload". Failures: "aucun ControlNet de
//! profondeur prêté ici" (retry yes), "objet illisible : %v" (no),
//! comfyFail of the depth upload and the paint pass, "image illisible de
//! ComfyUI" (yes; also a painting that is not a 3 : 2 sheet), "objet trop
//! lourd (%d Mo)" (no); the context's own error when the job was cancelled
//! or timed out. A failing detail pass keeps the first painting.
Result<Retextured> RunRetexture(const Context& ctx, const std::string& comfy_url,
                                const std::vector<std::string>& controlnets, const Progress& progress,
                                const RetextureParams& params, std::string_view glb);

//! "objet trop lourd (%d Mo)" (retry no, whole MiB rounded down) for a
//! result over 12 MiB.
Result<void> checkResultSize(std::size_t bytes);

//! The whole "retexture" run for the agent: progress 0 "download", the
//! input GLB fetched (a failure gives "objet d'entrée : " + its text, retry
//! yes), RunRetexture, then the GLB uploaded as "model/gltf-binary" with its
//! "image/png" preview and {"model", "seed"} (a failure gives the upload's
//! text, retry yes). Returns the one file id.
Result<std::vector<std::int64_t>> RunRetextureJob(const Context& ctx, const std::string& comfy_url,
                                                  const std::vector<std::string>& controlnets,
                                                  const RetextureParams& params, const FetchFn& fetch,
                                                  const UploadFn& upload, const Progress& progress);

}  // namespace gw::jobs
