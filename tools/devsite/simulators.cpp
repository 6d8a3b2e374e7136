/*
 * Fills a fake ComfyUI and a fake Ollama with answers computed from the request itself. A
 * submitted graph is offered to a list of producers, which read its node ids, classes and inputs
 * and either return a result or an empty optional that passes it on; the first result is then
 * stamped with a run time and progress steps. A chat request is checked, turned into words and
 * sent as one JSON line per word. The pictures depend on their arguments alone, so the separate
 * passes of a texture job agree without any stored state.
 */
#include "simulators.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>

#include "core/base64.h"
#include "core/text.h"
#include "mesh/mesh.h"
#include "meshgen.h"
#include "support/fake_comfy_3d.h"
#include "support/fake_comfy_jobs.h"

namespace gw::devsite {

using json::Json;
using testing::FakeComfy;
using testing::HttpRequest;
using testing::HttpResponse;

namespace {

// Scrambles the bits so that neighbouring inputs give unrelated results; the unsigned arithmetic
// is meant to wrap. It has no state, so the same input gives the same output on every run.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1) and never
// rounds up to 1.
double unit(std::uint64_t x) { return static_cast<double>(mix(x) >> 11) / static_cast<double>(1ull << 53); }

// The bytes are read as unsigned char so that UTF-8 text hashes alike whether or not plain char is
// signed. Empty text gives the starting value.
std::uint64_t hashText(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The clamp comes before the cast because converting a double outside 0 to 255 to a byte is
// undefined; fractions are cut off, not rounded.
std::uint8_t clampByte(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// ---- graph reading ----

const Json* nodeOf(const Json& graph, const char* id) {
  // Each key is tested before it is indexed, since a const graph cannot gain a missing entry. The
  // pointer returned points into the graph and lives only as long as it does.
  if (!graph.is_object() || !graph.contains(id) || !graph[id].is_object()) return nullptr;
  return &graph[id];
}

bool isClass(const Json& graph, const char* id, const char* cls) {
  const Json* n = nodeOf(graph, id);
  return n != nullptr && n->contains("class_type") && (*n)["class_type"] == cls;
}

const Json* inputOf(const Json& graph, const char* id, const char* key) {
  const Json* n = nodeOf(graph, id);
  if (n == nullptr || !n->contains("inputs") || !(*n)["inputs"].is_object()) return nullptr;
  const Json& in = (*n)["inputs"];
  return in.contains(key) ? &in[key] : nullptr;
}

int intInput(const Json& graph, const char* id, const char* key, int fallback = 0) {
  const Json* v = inputOf(graph, id, key);
  // A value of the wrong type counts as missing and gives the fallback, so a link to another node
  // in place of a number does no harm.
  return v != nullptr && v->is_number() ? v->get<int>() : fallback;
}

std::string textInput(const Json& graph, const char* id, const char* key) {
  const Json* v = inputOf(graph, id, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool hasClass(const Json& graph, const char* cls) {
  if (!graph.is_object()) return false;
  for (const auto& [id, node] : graph.items()) {
    if (node.is_object() && node.contains("class_type") && node["class_type"] == cls) return true;
  }
  return false;
}

// The picture a LoadImage node of the graph loads, from what was uploaded.
std::optional<imgx::Image> loaded(const Json& graph, const char* id,
                                  const std::map<std::string, std::string>& uploads) {
  std::string name = textInput(graph, id, "image");
  // A name without a slash makes rfind return npos, and npos + 1 wraps to 0, so the whole name is
  // kept; "gavrik/a.png" becomes "a.png".
  name = name.substr(name.rfind('/') + 1);
  auto it = uploads.find(name);
  if (it == uploads.end()) return std::nullopt;
  auto img = imgx::Decode(it->second);
  if (!img.has_value()) return std::nullopt;
  return std::move(*img);
}

// ---- producers, one per kind of graph ----

std::optional<FakeComfy::Produced> texture(const Json& graph, const std::map<std::string, std::string>& uploads) {
  // The prefix is tested as well as the class because a SaveImage node alone does not mark a
  // texture job; other graphs go on to the next producer.
  if (!isClass(graph, "9", "SaveImage") || textInput(graph, "9", "filename_prefix") != "gavrik/texture")
    return std::nullopt;
  std::optional<imgx::Image> out;
  // The nodes tell the three passes apart: an empty latent means a new picture, a loaded picture
  // with an ImageScale node means the detail pass, and a loaded picture without one means the seam
  // repair.
  if (isClass(graph, "5", "EmptyLatentImage")) {
    // The image pass: a new picture.
    const int w = intInput(graph, "5", "width"), h = intInput(graph, "5", "height");
    // The sizes come from the graph, so they are bounded before anything is allocated: 4096 by
    // 4096 at 4 bytes a pixel is already 64 MiB.
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return std::nullopt;
    const Json* seed = inputOf(graph, "3", "seed");
    out = PavingPicture(w, h, seed != nullptr && seed->is_number() ? seed->get<std::uint64_t>() : 0,
                        textInput(graph, "6", "text"));
  } else if (auto source = loaded(graph, "1", uploads); source.has_value()) {
    if (isClass(graph, "11", "ImageScale")) {
      // The detail pass: the same picture back at the asked size.
      out = imgx::Resize(*source, intInput(graph, "11", "width", source->width),
                         intInput(graph, "11", "height", source->height));
    } else {
      // The seam repair: the rolled-over cross repainted. The paving tiles,
      // so the picture of the image pass (seed one below), rolled, fills the
      // hole and matches the rest exactly.
      const Json* seed = inputOf(graph, "3", "seed");
      // A missing seed becomes 1 here and 0 in the image pass, so s - 1 still leads to the same
      // paving; likewise a repair with seed 42 repaints picture 41.
      const std::uint64_t s = seed != nullptr && seed->is_number() ? seed->get<std::uint64_t>() : 1;
      out = imgx::Roll(PavingPicture(source->width, source->height, s - 1, textInput(graph, "6", "text")));
    }
  }
  if (!out.has_value()) return std::nullopt;
  FakeComfy::Produced p;
  p.files["9"] = imgx::EncodePNG(*out);
  return p;
}

std::optional<FakeComfy::Produced> cutout(const Json& graph, const std::map<std::string, std::string>& uploads) {
  if (!hasClass(graph, "RemoveBackground")) return std::nullopt;
  auto photo = loaded(graph, "1", uploads);
  if (!photo.has_value()) return std::nullopt;
  FakeComfy::Produced p;
  // The mask goes out under node 5 and the uncut photo under node 6, so whoever reads the result
  // has to combine the two.
  p.files["5"] = imgx::EncodePNG(SubjectMask(*photo));
  p.files["6"] = imgx::EncodePNG(*photo);
  return p;
}

// The returned producer keeps the raw pointer, so comfy must outlive it. StockComfy meets this by
// handing the producer to that same comfy.
FakeComfy::Producer sound(FakeComfy* comfy) {
  return [comfy](const Json& graph, const std::map<std::string, std::string>&) -> std::optional<FakeComfy::Produced> {
    if (!isClass(graph, "8", "SaveAudioMP3")) return std::nullopt;
    // Shared by all simulators in the process, and atomic so that graphs running at once get
    // different file names.
    static std::atomic<int> made{0};
    const Json* seconds = inputOf(graph, "5", "seconds");
    const double length = seconds != nullptr && seconds->is_number() ? seconds->get<double>() : 5.0;
    const std::string name = text::Sprintf("son_%05d_.mp3", ++made);
    // The name, subfolder and type given here must match those in the outputs below, or the file
    // they announce could not be fetched. The clamp bounds the memory a graph can ask for.
    comfy->AddFile(name, "gavrik", "output", SilentMp3(std::clamp(length, 0.5, 120.0)));
    FakeComfy::Produced p;
    p.outcome.outputs = json::Dump(
        Json{{"8", {{"audio", Json::array({{{"filename", name}, {"subfolder", "gavrik"}, {"type", "output"}}})}}}});
    return p;
  };
}

// Gives every produced graph its run time and its step progress.
FakeComfy::Producer paced(std::vector<FakeComfy::Producer> producers, Pace pace) {
  return
      [producers = std::move(producers), pace](
          const Json& graph, const std::map<std::string, std::string>& uploads) -> std::optional<FakeComfy::Produced> {
        // Order matters: the first producer that returns a result ends the search, and the later
        // ones never see the graph.
        for (const auto& producer : producers) {
          auto produced = producer(graph, uploads);
          if (!produced.has_value()) continue;
          produced->outcome.run_time = pace.graph;
          // Steps set by the producer itself are dropped so that the pace alone decides them. With
          // 10 graph_steps the messages run from 1 of 10 to 10 of 10; with 0 there are none.
          produced->outcome.progress.clear();
          for (int step = 1; step <= pace.graph_steps; ++step) {
            produced->outcome.progress.push_back(json::Dump(Json{{"value", step}, {"max", pace.graph_steps}}));
          }
          return produced;
        }
        return std::nullopt;
      };
}

// ---- chat ----

struct Named {
  const char* name;
  int r, g, b;
};
// Reference points for describe(), as 0 to 255 channels. At equal distance the earlier entry wins,
// because the comparison there is strict.
constexpr Named kColours[] = {
    {"red", 200, 40, 40},   {"orange", 230, 130, 40}, {"yellow", 230, 210, 60}, {"green", 60, 160, 70},
    {"teal", 40, 150, 150}, {"blue", 50, 90, 200},    {"purple", 130, 60, 170}, {"pink", 230, 140, 170},
    {"brown", 130, 85, 50}, {"white", 240, 240, 240}, {"grey", 128, 128, 128},  {"black", 20, 20, 20},
};

// Averages the visible pixels and names the nearest listed colour. It steps 4 bytes per pixel with
// alpha last, so the caller must convert the picture with ToNRGBA first.
std::string describe(const imgx::Image& img, const std::string& prompt) {
  double r = 0, g = 0, b = 0, n = 0, clear = 0;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* row = img.Row(y);
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      // Pixels that are mostly transparent are counted but left out of the average, since their
      // hidden colour would tint the answer.
      if (p[3] < 128) {
        clear += 1;
        continue;
      }
      r += p[0];
      g += p[1];
      b += p[2];
      n += 1;
    }
  }
  // With no visible pixel the division is skipped and the sums stay 0, so such a picture is called
  // black.
  if (n > 0) r /= n, g /= n, b /= n;
  const Named* best = &kColours[0];
  double best_d = 1e18;
  for (const auto& c : kColours) {
    // The squared distance ranks colours as the real one would. An average of (190, 50, 45) is 225
    // from red and 8025 from orange, so red is chosen.
    const double d = (r - c.r) * (r - c.r) + (g - c.g) * (g - c.g) + (b - c.b) * (b - c.b);
    if (d < best_d) best_d = d, best = &c;
  }
  std::string out =
      text::Sprintf("The picture is %d × %d pixels. Taken as a whole its colour is %s (#%02x%02x%02x).", img.width,
                    img.height, best->name, static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
  // The max guards against dividing by zero for an empty picture. In a 640 by 480 picture, 76800
  // clear pixels give 0.25, reported as 25%.
  const double share = clear / std::max(1.0, static_cast<double>(img.width) * img.height);
  if (share > 0.05) {
    out += text::Sprintf(" About %d%% of it is transparent, so the subject stands cut out on its own.",
                         static_cast<int>(std::lround(share * 100)));
  } else {
    out += " It is fully opaque.";
  }
  out += " You asked: \"" + prompt +
         "\". A real vision model would describe the scene here; this answer comes from "
         "the development site's Ollama simulator.";
  return out;
}

std::string answerText(const std::string& prompt) {
  return "Here is a short answer about \"" + prompt +
         "\".\n\n"
         "1. Start from what matters most and say it in one sentence.\n"
         "2. Keep the details that help a reader act on it, and drop the rest.\n"
         "3. End with the next step to take.\n\n"
         "This text was written word by word by the development site's Ollama simulator, so that the worker's "
         "streaming can be watched on the page.";
}

// Cuts just before the blank that ends a word, so blanks lead the next piece and joining the
// pieces restores the text. "Hi a\n\nb" gives "Hi", " a" and "\n\nb"; the second newline does not
// cut, because the piece so far ends in a blank.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if ((c == ' ' || c == '\n') && !cur.empty() && cur.back() != ' ' && cur.back() != '\n') {
      out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before it is used again.
      cur.clear();
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

HttpResponse chat(const HttpRequest& req, const Pace& pace) {
  auto body = json::Parse(req.body);
  if (!body.has_value() || !body->is_object()) return HttpResponse::Json(R"({"error":"invalid request"})", 400);
  const std::string model = body->value("model", "");
  // The model must match one of the two names exactly. The name does not choose the kind of
  // answer: ChatAnswer looks only at whether a picture came along.
  if (model != kTextModel && model != kVisionModel) {
    return HttpResponse::Json(json::Dump(Json{{"error", "model \"" + model + "\" not found, try pulling it first"}}),
                              404);
  }
  std::vector<std::string> answer = ChatAnswer(*body);
  if (const Json* o = json::Member(*body, "options"); o != nullptr && o->is_object()) {
    // Words stand in for tokens here. Zero, negative or non-integer limits leave the answer whole.
    if (const Json* n = json::Member(*o, "num_predict"); n != nullptr && n->is_number_integer() && n->get<int>() > 0) {
      // Without the min, a limit above the word count would make resize pad the answer with empty
      // words.
      answer.resize(std::min(answer.size(), static_cast<std::size_t>(n->get<int>())));
    }
  }
  HttpResponse r;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  for (const auto& w : answer) {
    r.chunks.push_back(
        json::Dump(Json{{"model", model}, {"message", {{"role", "assistant"}, {"content", w}}}, {"done", false}}) +
        "\n");
  }
  // The closing line carries no text, only done and the word count after the cut. An answer of 50
  // words is therefore 51 chunks, about 2 seconds at 40 ms each.
  r.chunks.push_back(json::Dump(Json{{"model", model},
                                     {"message", {{"role", "assistant"}, {"content", ""}}},
                                     {"done", true},
                                     {"done_reason", "stop"},
                                     {"eval_count", answer.size()}}) +
                     "\n");
  r.chunk_delay = pace.token;
  return r;
}

}  // namespace

// ---- stock ----

void StockComfy(FakeComfy& comfy, const Pace& pace) {
  comfy.SetVersion("0.3.40");
  comfy.SetDevices({"cuda:0 NVIDIA GeForce RTX 4070 (simulated)"});
  for (const char* cls : {"KSampler",
                          "CLIPTextEncode",
                          "VAEDecode",
                          "VAEEncode",
                          "SaveImage",
                          "LoadImage",
                          "RemoveBackground",
                          "ControlNetApplyAdvanced",
                          "SetUnionControlNetType",
                          "EmptyLatentAudio",
                          "VAEDecodeAudio",
                          "SaveAudioMP3",
                          "CLIPVisionEncode",
                          "EmptyLatentHunyuan3Dv2",
                          "Hunyuan3Dv2Conditioning",
                          "VAEDecodeHunyuan3D",
                          "VoxelToMesh",
                          "SaveGLB",
                          "LoadImageMask",
                          "ImageCropToMask",
                          "SV3D_Conditioning",
                          "VideoLinearCFGGuidance",
                          "CFGOverride",
                          "RescaleCFG",
                          "ModelSamplingSD3",
                          "EmptyTrellis2LatentStructure",
                          "Trellis2Conditioning",
                          "VaeDecodeStructureTrellis2",
                          "Trellis2ShapeStage",
                          "Trellis2UpsampleStage",
                          "VaeDecodeShapeTrellis",
                          "Trellis2TextureStage",
                          "VaeDecodeTextureTrellis",
                          "RemeshMesh",
                          "DecimateMesh",
                          "MeshSmoothNormals",
                          "UnwrapMesh",
                          "BakeTextureFromVoxel",
                          "ApplyTextureToMesh"}) {
    // This only announces the class; whether a graph gets a result depends on the producers set at
    // the end of this function.
    comfy.AddNode(cls);
  }
  comfy.AddChoices("CheckpointLoaderSimple", "ckpt_name", {kSdxlModel, kAudioModel});
  comfy.AddChoices("ImageOnlyCheckpointLoader", "ckpt_name", {kHunyuanModel, "sv3d_p.safetensors"});
  // The TRELLIS.2 engine, for jobs that ask for it by name.
  comfy.AddChoices("UNETLoader", "unet_name", {"trellis_2_unet.safetensors"});
  comfy.AddChoices("VAELoader", "vae_name", {"trellis2_shape_vae.safetensors", "trellis2_texture_vae.safetensors"});
  comfy.AddChoices("CLIPVisionLoader", "clip_name", {"dino_v3_naf.safetensors"});
  comfy.AddChoices("LoadBackgroundRemovalModel", "bg_removal_name", {kBgModel});
  comfy.AddChoices("ControlNetLoader", "control_net_name", {kControlNet});
  comfy.AddChoices("CLIPLoader", "clip_name", {kAudioEncoder}, FakeComfy::ChoiceForm::Combo);
  // One entry per kind of graph; the first that recognises a graph answers it.
  comfy.SetProducer(paced(
      {
          texture,
          cutout,
          sound(&comfy),
          testing::comfyjobs::SheetPainter(),
          testing::comfy3d::Producer(comfy, {}),
      },
      pace));
}

void StockOllama(testing::FakeOllama& ollama, const Pace& pace) {
  ollama.SetVersion("0.6.5");
  ollama.AddModel({kTextModel,
                   4920753328,
                   "8.0B",
                   "Q4_K_M",
                   {"completion", "tools"},
                   true,
                   testing::OllamaModelInfo("llama", 32, 32, 8, 128, 4096)});
  ollama.AddModel({kVisionModel,
                   4733363377,
                   "7B",
                   "Q4_0",
                   {"completion", "vision"},
                   false,
                   testing::OllamaModelInfo("llama", 32, 32, 32, 128, 4096)});
  // The pace is copied into the handler, which runs long after the caller's reference may have
  // gone.
  ollama.HandleChat([pace](const HttpRequest& req) { return chat(req, pace); });
}

// ---- canned results ----

imgx::Image PavingPicture(int width, int height, std::uint64_t seed, const std::string& prompt) {
  constexpr int n = 6;  // stones per side; the picture tiles because the cells wrap
  // The colour comes from the prompt alone and the layout from the seed, so two seeds with one
  // prompt give different stones in the same tone.
  const std::uint64_t tone = hashText(prompt);
  const double hue = unit(tone) * 6.283185307179586;
  const std::array<double, 3> base = {150 + 50 * std::cos(hue), 140 + 40 * std::cos(hue - 2.1),
                                      120 + 40 * std::cos(hue + 2.1)};
  imgx::Image img = imgx::Image::New(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = img.Row(y);
    for (int x = 0; x < width; ++x) {
      // Measures in cells from the pixel's centre, which keeps cx and cy within 0 to 5. At width
      // 600, x = 250 gives u = 2.505 and column 2.
      const double u = (x + 0.5) * n / width, v = (y + 0.5) * n / height;
      const int cx = static_cast<int>(u), cy = static_cast<int>(v);
      double f1 = 1e9, f2 = 1e9;
      std::uint64_t cell = 0;
      // The nearest stone centre may lie in a neighbouring cell, so all nine cells around the
      // pixel are searched.
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int gx = cx + dx, gy = cy + dy;
          // The key uses wrapped cell numbers, with n added first because % keeps the sign of a
          // negative number: column -1 becomes 5. The position below uses the unwrapped gx and gy,
          // so that stone sits just beyond the edge and the two sides meet.
          const std::uint64_t key = seed * 1000003u + static_cast<std::uint64_t>((gx + n) % n) * 131u +
                                    static_cast<std::uint64_t>((gy + n) % n);
          const double px = gx + 0.15 + 0.7 * unit(key), py = gy + 0.15 + 0.7 * unit(key ^ 0x5555);
          const double d = std::hypot(u - px, v - py);
          // f1 is the distance to the nearest centre and f2 to the second; a new nearest pushes
          // the old one down to second place.
          if (d < f1) {
            f2 = f1;
            f1 = d;
            cell = key;
          } else if (d < f2) {
            f2 = d;
          }
        }
      }
      // Zero halfway between two stones and growing towards a centre, so small values mark the
      // joint.
      const double edge = f2 - f1;
      const double grain =
          (unit(seed ^ (static_cast<std::uint64_t>(y) << 20) ^ static_cast<std::uint64_t>(x)) - 0.5) * 18;
      // Each stone has its own brightness from 0.8 to 1.1, darkening away from its centre: the
      // second factor falls from 1.05 at the centre to 0.875 at distance 0.5.
      double shade = (0.8 + 0.3 * unit(cell)) * (1.05 - 0.35 * f1);
      if (edge < 0.06) shade = 0.35 + 0.2 * edge / 0.06;  // mortar
      std::uint8_t* p = row + 4 * x;
      for (int c = 0; c < 3; ++c) p[c] = clampByte(base[c] * shade + grain);
      p[3] = 255;
    }
  }
  return img;
}

imgx::Image SubjectMask(const imgx::Image& photo) {
  const imgx::Image src = imgx::ToNRGBA(photo);
  const int w = src.width, h = src.height;
  double bg[3] = {0, 0, 0}, n = 0;
  // Sums border pixels for the backdrop's mean colour. The two loops below visit each corner
  // twice, which hardly shifts the mean: a 640 by 480 photo gives 2240 samples.
  const auto add = [&](int x, int y) {
    const std::uint8_t* p = src.Row(y) + 4 * x;
    for (int c = 0; c < 3; ++c) bg[c] += p[c];
    n += 1;
  };
  for (int x = 0; x < w; ++x) add(x, 0), add(x, h - 1);
  for (int y = 0; y < h; ++y) add(0, y), add(w - 1, y);
  for (double& c : bg) c /= std::max(1.0, n);
  imgx::Image mask = imgx::Image::New(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = src.Row(y) + 4 * x;
      double d = 0;
      for (int c = 0; c < 3; ++c) d += (p[c] - bg[c]) * (p[c] - bg[c]);
      // A pixel must be more than 40 from the backdrop in RGB distance. A difference of 25 in each
      // channel gives 1875, above 1600, and turns white; 20 in each gives 1200 and stays black, as
      // do mostly transparent pixels.
      const std::uint8_t v = (p[3] >= 128 && d > 40.0 * 40.0) ? 255 : 0;
      std::uint8_t* q = mask.Row(y) + 4 * x;
      q[0] = q[1] = q[2] = v;
      q[3] = 255;
    }
  }
  return mask;
}

std::string SilentMp3(double seconds) {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, mono, no CRC: 417-byte frames of
  // 1152 samples whose side information asks for no audio data.
  constexpr int kFrameBytes = 144 * 128000 / 44100;
  // Rounds up so that the sound is never shorter than asked: 1 second needs 38.3 frames and gets
  // 39, or 16263 bytes. Zero or negative lengths still give one frame.
  const int frames = std::max(1, static_cast<int>(std::ceil(seconds * 44100.0 / 1152.0)));
  std::string frame(kFrameBytes, '\0');
  frame[0] = '\xFF';
  frame[1] = '\xFB';
  frame[2] = '\x90';
  frame[3] = '\xC0';
  std::string out;
  out.reserve(static_cast<std::size_t>(frames) * kFrameBytes);
  // The frames can be plain copies because none of them refers to data in an earlier one.
  for (int i = 0; i < frames; ++i) out += frame;
  return out;
}

std::vector<std::string> ChatAnswer(const Json& request) {
  std::string prompt;
  std::string image;
  if (const Json* msgs = json::Member(request, "messages"); msgs != nullptr && msgs->is_array()) {
    for (const auto& m : *msgs) {
      // Later user messages overwrite the prompt, so the last question is answered. The picture is
      // replaced only when a message brings one, so a follow-up question still refers to the
      // earlier picture.
      if (!m.is_object() || m.value("role", "") != "user") continue;
      prompt = m.value("content", "");
      if (const Json* imgs = json::Member(m, "images");
          imgs != nullptr && imgs->is_array() && !imgs->empty() && (*imgs)[0].is_string()) {
        image = (*imgs)[0].get<std::string>();
      }
    }
  }
  // Bad base64 and bytes that are no readable picture both fall through to the apology below, not
  // to the plain text answer.
  if (!image.empty()) {
    if (auto bytes = base64::Decode(image); bytes.has_value()) {
      if (auto img = imgx::Decode(*bytes); img.has_value()) return words(describe(imgx::ToNRGBA(*img), prompt));
    }
    return words("I could not read the picture that came with the question \"" + prompt + "\".");
  }
  return words(answerText(prompt));
}

std::string SamplePhoto() {
  constexpr int w = 640, h = 480;
  imgx::Image img = imgx::Image::New(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img.Row(y);
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = row + 4 * x;
      // A soft vertical gradient: a backdrop as a photographer's, and a
      // picture that compresses well enough to travel inline in a vision job.
      const double noise = -8.0 * y / h;
      // A vase: an ellipse for the body, a narrower neck above it.
      const double bx = (x - 320.0) / 120.0, by = (y - 290.0) / 140.0;
      // The ellipse is centred on (320, 290) and spans x 200 to 440 and y 150 to 430.
      const bool body = bx * bx + by * by <= 1.0;
      // The neck is 38 pixels to each side at y = 190 and widens to about 52 at the rim, y = 95.
      // It overlaps the top of the body, so no backdrop shows between them.
      const bool neck = std::abs(x - 320.0) <= 38 + 0.15 * std::max(0.0, 190.0 - y) && y >= 95 && y <= 190;
      if (body || neck) {
        // The light peaks at x = 290, left of the middle, which makes the vase look round: the
        // factor is 1 there and about 0.77 at the right edge, x = 440.
        const double light = 0.55 + 0.45 * std::cos(std::clamp((x - 290.0) / 140.0, -1.5, 1.5));
        p[0] = clampByte(200 * light + noise);
        p[1] = clampByte(70 * light + noise);
        p[2] = clampByte(45 * light + noise);
      } else {
        // The backdrop darkens by at most 8 from top to bottom, far below the distance of 40 at
        // which SubjectMask starts to see a subject.
        p[0] = clampByte(232 + noise);
        p[1] = clampByte(228 + noise);
        p[2] = clampByte(218 + noise);
      }
      p[3] = 255;
    }
  }
  return imgx::EncodePNG(img);
}

std::string SampleFigurinePicture() {
  // The plain white ground gives the picture an even border, which is what SubjectMask measures
  // the subject against.
  return imgx::EncodePNG(testing::comfy3d::DrawFront(testing::comfy3d::Figurine(3000), 512, {255, 255, 255, 255}));
}

std::string SampleFigurine() {
  mesh::Model model = meshgen::FigurineModel(6000);
  // One colour per vertex, so this must follow the creation of the positions and match their
  // number.
  model.colors.assign(model.positions.size(), mesh::Vec3{0.82, 0.82, 0.8});
  model.name = "figurine";
  const std::vector<std::uint8_t> glb = mesh::WriteGLB(model);
  // Copying by iterators keeps the zero bytes of the binary file, which a C string would end at.
  return {glb.begin(), glb.end()};
}

}  // namespace gw::devsite
