// Audio jobs: sound effects, music and ambient loops from a Stable Audio
// checkpoint, returned as MP3.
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

// Applied to the prompt and to the negative separately, after trimming, so the two together may
// reach 1200 runes.
constexpr std::size_t kMaxAudioRunes = 600;
// An MP3 this short holds no usable sound: the graph produced silence or junk.
constexpr std::size_t kMinMp3Bytes = 1000;

// Two random_device draws seed the 64-bit engine, and the mask keeps the low 40 bits of its first
// output. The result lies between 0 and 2^40 − 1, so it is never negative and a double can hold it
// exactly.
std::int64_t randomSeed40() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  return static_cast<std::int64_t>(gen() & ((std::uint64_t{1} << 40) - 1));
}

}  // namespace

// Reads the parameters, trims the two texts in place and rejects whatever is out of range, so an
// accepted value holds the text exactly as the graph will receive it. The flag given to fail is
// false for each check here, but true for the failures built in RunAudio and RunAudioJob; keep
// that split when adding a check.
Result<AudioParams> ParseAudio(std::string_view raw) {
  AudioParams p;
  GW_TRY(readParams(raw, "paramètres de son illisibles", [&](json::ObjectReader& r) {
    r.Field("prompt", p.prompt)
        .Field("negative", p.negative)
        .Field("kind", p.kind)
        .Field("seconds", p.seconds)
        .Field("name", p.name)
        .Field("seed", p.seed);
  }));
  // Trimming comes first so that a prompt made of blanks counts as empty and outer blanks do not
  // use up the limit.
  p.prompt = std::string(text::TrimSpace(p.prompt));
  if (p.prompt.empty() || text::RuneCount(p.prompt) > kMaxAudioRunes) {
    return fail("description du son absente ou trop longue", false);
  }
  p.negative = std::string(text::TrimSpace(p.negative));
  // An empty negative is accepted; only its length is checked.
  if (text::RuneCount(p.negative) > kMaxAudioRunes) return fail("« sans » trop long", false);
  if (p.kind != "sfx" && p.kind != "loop" && p.kind != "music") {
    return fail("sorte de son inconnue : " + p.kind, false);
  }
  const double max_seconds = p.kind == "sfx" ? 30 : 120;
  // The range test is negated as a whole so that NaN, which fails both comparisons, is rejected
  // too. The bounds themselves pass: 30 s is valid for "sfx", 120 s for "loop" and "music".
  if (!(p.seconds >= 1 && p.seconds <= max_seconds)) {
    return fail(text::Sprintf("durée hors des bornes : %.1f s", p.seconds), false);
  }
  return p;
}

// Preference order outranks list order: the outer loop walks the words, so a match for an earlier
// word wins wherever it stands in `lent`. With {"small_sfx.ckpt", "medium.ckpt"}, music gets the
// second name, while effects and loops get the first. Only the comparison is lower-cased; the name
// comes back as it was lent.
std::string AudioModel(const std::vector<std::string>& lent, const std::string& kind) {
  static constexpr std::array<std::string_view, 3> kMusic = {"medium", "small_music", "small_sfx"};
  static constexpr std::array<std::string_view, 3> kEffects = {"small_sfx", "medium", "small_music"};
  for (std::string_view word : kind == "music" ? kMusic : kEffects) {
    for (const std::string& name : lent) {
      if (text::ToLower(name).find(word) != std::string::npos) return name;
    }
  }
  // With no known word in any name, the first lent model is used anyway. An empty string means the
  // list was empty, which RunAudio turns into a failure.
  return lent.empty() ? std::string() : lent.front();
}

// Nodes refer to each other by id and output index: the checkpoint's output 0 drives the sampler
// and its output 2 decodes the samples, while node "2" loads the text encoder separately. RunAudio
// asks for the output of node "8" by that id, so renumbering it means changing both places.
comfy::Graph AudioGraph(const std::string& checkpoint, const std::string& encoder, std::int64_t seed,
                        const std::string& prompt, const std::string& negative, const std::string& kind,
                        double seconds) {
  using comfy::Link;
  std::string description = prompt;
  // "Rain" becomes "Rain, continuous seamless ambience", whereas a prompt already containing
  // "loop", in any case, stays as written. The suffix is added after ParseAudio's length check, so
  // the text sent may exceed that limit.
  if (kind == "loop" && text::ToLower(description).find("loop") == std::string::npos) {
    description += ", continuous seamless ambience";
  }
  comfy::Graph g;
  g["1"] = {"CheckpointLoaderSimple", {{"ckpt_name", checkpoint}}};
  g["2"] = {"CLIPLoader", {{"clip_name", encoder}, {"type", "stable_audio"}, {"device", "default"}}};
  g["3"] = {"CLIPTextEncode", {{"clip", Link("2", 0)}, {"text", description}}};
  g["4"] = {"CLIPTextEncode", {{"clip", Link("2", 0)}, {"text", negative}}};
  g["5"] = {"EmptyLatentAudio", {{"seconds", seconds}, {"batch_size", 1}}};
  // steps, cfg and denoise go out as whole numbers.
  g["6"] = {"KSampler",
            {{"model", Link("1", 0)},
             {"positive", Link("3", 0)},
             {"negative", Link("4", 0)},
             {"latent_image", Link("5", 0)},
             {"seed", seed},
             {"steps", 8},
             {"cfg", 1},
             {"sampler_name", "lcm"},
             {"scheduler", "simple"},
             {"denoise", 1}}};
  g["7"] = {"VAEDecodeAudio", {{"samples", Link("6", 0)}, {"vae", Link("1", 2)}}};
  g["8"] = {"SaveAudioMP3", {{"audio", Link("7", 0)}, {"filename_prefix", "gavrik/son"}, {"quality", "V0"}}};
  return g;
}

Result<AudioResult> RunAudio(const Context& ctx, const std::string& comfy_url, const std::vector<std::string>& lent,
                             const std::string& encoder, const AudioParams& params, const Progress& progress) {
  // An empty progress callback is allowed; testing it here spares each call below.
  const auto report = [&](int pct, const std::string& step) {
    if (progress) progress(pct, step);
  };
  AudioResult out;
  out.checkpoint = AudioModel(lent, params.kind);
  if (out.checkpoint.empty() || encoder.empty()) return fail("aucun modèle de son prêté", true);
  // A missing or negative seed asks for a random one, while 0 counts as an explicit choice. The
  // seed used is kept in the result so that the job can record it.
  out.seed = params.seed.has_value() && *params.seed >= 0 ? *params.seed : randomSeed40();

  auto client = comfy::Client::New(comfy_url);
  report(10, "sound");
  const comfy::Graph g =
      AudioGraph(out.checkpoint, encoder, out.seed, params.prompt, params.negative, params.kind, params.seconds);
  auto mp3 = client->Run(ctx, g, "8", [&](std::int64_t value, std::int64_t max) {
    // Raising max to at least 1 avoids a division by zero and keeps the clamp range valid. Step 4
    // of 8 reports 10 + 4 × 80 / 8 = 50.
    const std::int64_t m = std::max<std::int64_t>(1, max);
    report(10 + static_cast<int>(std::clamp<std::int64_t>(value, 0, m) * 80 / m), "sound");
  });
  if (!mp3.has_value()) return comfyFail(mp3.error());
  if (mp3->size() < kMinMp3Bytes) return fail("son vide rendu par ComfyUI", true);
  out.mp3 = std::move(*mp3);
  report(95, "upload");
  return out;
}

Result<std::vector<std::int64_t>> RunAudioJob(const Context& ctx, const std::string& comfy_url,
                                              const std::vector<std::string>& lent, const std::string& encoder,
                                              const AudioParams& params, const UploadFn& upload,
                                              const Progress& progress) {
  GW_ASSIGN_OR_RETURN(AudioResult sound, RunAudio(ctx, comfy_url, lent, encoder, params, progress));
  ResultFile file;
  file.data = std::move(sound.mp3);
  file.file_name = "son.mp3";
  file.content_type = "audio/mpeg";
  // Records the model and seed actually used, which the request may not have given.
  file.meta = OrderedJson{{"model", sound.checkpoint}, {"seed", sound.seed}};
  auto id = upload(ctx, std::move(file));
  if (!id.has_value()) {
    // An error that ctxErr recognises is returned unchanged; any other keeps only its message,
    // inside a new failure.
    if (ctxErr(id.error())) return id.error();
    return fail(id.error().message(), true);
  }
  return std::vector<std::int64_t>{*id};
}

}  // namespace gw::jobs
