/*
 * Runs retexture jobs against a fake ComfyUI server and checks what was sent to it as closely as
 * what came back. Small helpers build the inputs: params writes the job's JSON, sphere and glbOf
 * make the object, and RetextureFake answers queued graphs with painted sheets. Most run tests go
 * through run, which parses the parameters and then calls RunRetexture. From there a depth sheet
 * is uploaded, a paint graph and a detail graph are queued in that order, and the painting is
 * baked into the returned GLB. The detail graph is told apart by its node 30, which loads the
 * first painting. The last tests wrap the same run in RunRetextureJob, with callbacks for the
 * download and the upload.
 */
#include "jobs/retexture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include <zlib.h>

#include "mesh/internal/glb.h"
#include "mesh/mesh.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/matchers.h"
#include "support/wait.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::ErrorIs;
using testing::IsOk;
using namespace testing::comfyjobs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::chrono_literals;

// The second name contains Lightning, which makes the run choose the short sampling settings; the
// first gets the full ones.
const std::vector<std::string> kCheckpoints = {"sdxl_base.safetensors", "juggernaut_Lightning.safetensors"};
const std::vector<std::string> kControlNets = {"controlnet_union_sdxl.safetensors"};

// Parameters of a job, with some members replaced.
std::string params(const Json& over = Json::object()) {
  // The name and the prompt carry outer blanks on purpose. Parsing trims the prompt but keeps the
  // name as given, and the name is trimmed by the time it is written into the GLB.
  Json p = {{"input", "/api/worker/files/9"},
            {"name", "  vase  "},
            {"model", "sdxl_base.safetensors"},
            {"prompt", "  blue glazed pottery  "}};
  // update replaces whole top-level members and adds new ones, so a test can override a value or
  // slip in an unknown key, but it cannot remove one.
  p.update(over);
  return p.dump();
}

// ---- meshes ----

// A latitude-longitude sphere of 2·segments·(rings − 1) faces.
mesh::Mesh sphere(int segments, int rings) {
  // Both poles are single vertices and rings 1 to rings − 1 lie between them. sphere(8, 6) has 2 +
  // 5·8 = 42 vertices and 8 + 4·16 + 8 = 80 faces. Each face is wound counter-clockwise seen from
  // outside, so the normals computed from the faces point outwards.
  mesh::Mesh m;
  m.vertices.push_back({0, 1, 0});
  for (int ring = 1; ring < rings; ++ring) {
    const double polar = std::numbers::pi * ring / rings;
    for (int seg = 0; seg < segments; ++seg) {
      const double az = 2 * std::numbers::pi * seg / segments;
      m.vertices.push_back({std::sin(polar) * std::cos(az), std::cos(polar), std::sin(polar) * std::sin(az)});
    }
  }
  m.vertices.push_back({0, -1, 0});
  const auto bottom = static_cast<std::int32_t>(m.vertices.size() - 1);
  // Index 0 is the top pole, hence the leading 1. The modulo closes the seam: with 8 segments,
  // at(2, 8) is 1 + 8 + 0 = 9, the same vertex as at(2, 0), so the surface has no gap or doubled
  // column.
  const auto at = [&](int ring, int seg) { return 1 + (ring - 1) * segments + seg % segments; };
  for (int seg = 0; seg < segments; ++seg) m.faces.push_back({0, at(1, seg + 1), at(1, seg)});
  for (int ring = 1; ring < rings - 1; ++ring) {
    for (int seg = 0; seg < segments; ++seg) {
      m.faces.push_back({at(ring, seg), at(ring, seg + 1), at(ring + 1, seg + 1)});
      m.faces.push_back({at(ring, seg), at(ring + 1, seg + 1), at(ring + 1, seg)});
    }
  }
  for (int seg = 0; seg < segments; ++seg) m.faces.push_back({bottom, at(rings - 1, seg), at(rings - 1, seg + 1)});
  return m;
}

// The object gets normals and a flat grey per vertex but no picture, so a texture found in a
// result was put there by the run.
std::string glbOf(const mesh::Mesh& m) {
  mesh::Model model;
  model.positions = m.vertices;
  model.faces = m.faces;
  model.normals = mesh::VertexNormals(m.vertices, m.faces);
  model.colors.assign(m.vertices.size(), mesh::Vec3{0.5, 0.5, 0.5});
  const auto bytes = mesh::WriteGLB(model);
  return {bytes.begin(), bytes.end()};
}

// The base-colour picture of a GLB written by WriteGLB.
imgx::Image textureOf(const std::string& glb) {
  // A GLB that does not parse, holds no picture or holds an undecodable one gives an empty image.
  // The size expectations of the callers then fail instead of the helper.
  mesh::internal::gltfDoc doc;
  auto bin = mesh::internal::parseGLB(std::span(reinterpret_cast<const std::uint8_t*>(glb.data()), glb.size()), doc);
  if (!bin.has_value() || doc.images.empty()) return {};
  const auto& view = doc.buffer_views.at(static_cast<std::size_t>(*doc.images[0].buffer_view));
  // The view's offset counts from the start of the binary chunk, not from the start of the GLB, so
  // it is added to bin's data.
  auto image = imgx::Decode(std::string_view(reinterpret_cast<const char*>(bin->data()) + view.byte_offset,
                                             static_cast<std::size_t>(view.byte_length)));
  return image.has_value() ? std::move(*image) : imgx::Image{};
}

// The ComfyUI fake painting every sheet; with `step_progress`, each pass
// reports half its steps on the progress socket before it ends.
struct RetextureFake {
  // The flag is set before the constructor's body calls Paint, which copies it into the producer.
  // Changing step_progress later has no effect until Paint is called again.
  FakeComfy fake;
  bool step_progress = false;
  explicit RetextureFake(bool with_progress = false) : step_progress(with_progress) { Paint(SheetPainter()); }
  void Paint(FakeComfy::Producer painter) {
    // The painter is wrapped rather than altered, so a test can swap in its own and keep the
    // progress reports. Refused, failed and still running outcomes pass through unchanged, because
    // the condition asks for a success.
    fake.SetProducer([painter = std::move(painter), progress = step_progress](
                         const Json& graph, const std::map<std::string, std::string>& up) {
      auto out = painter(graph, up);
      if (progress && out.has_value() && out->outcome.status_str == "success") {
        out->outcome.running_polls = 2;
        out->outcome.progress = {R"({"value":5,"max":10})"};
        out->outcome.progress_prompt_id = false;
      }
      return out;
    });
  }
};

// A PNG signature and header chunk announcing 100000 × 100000 pixels,
// with nothing after them.
std::string hugePngHeader() {
  // The header is well formed, so a decoder has to turn it down for its size or its missing data
  // and not for a bad checksum. At four bytes a pixel the announced picture would need 40 GB.
  std::string png = "\x89PNG\r\n\x1a\n";
  // PNG stores integers with the high byte first: 100000 is 0x000186A0 and becomes 00 01 86 A0.
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The length 5 is given because the last three bytes are zero, and a plain C string would end at
  // the first of them.
  const std::string body = "IHDR" + u32(100000) + u32(100000) + std::string("\x08\x06\x00\x00\x00", 5);
  // The checksum covers the chunk's type and data but not its length field. That field is 13: two
  // sizes of four bytes and five single bytes.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return png + u32(13) + body + u32(crc);
}

Result<Retextured> run(RetextureFake& f, const std::string& raw, const std::string& glb, const Progress& progress = {},
                       const Context& ctx = Context()) {
  // A parse error comes back through the same Result as a run error, so callers need one check for
  // both steps.
  auto p = ParseRetexture(raw, kCheckpoints);
  if (!p.has_value()) return p.error();
  return RunRetexture(ctx, f.fake.Url(), kControlNets, progress, *p, glb);
}

// ---- parameters ----

TEST(ParseRetexture, ChecksInOrder) {
  struct Case {
    std::string raw;
    const char* want;
    bool retry;
  };
  // Each é takes two bytes in UTF-8, so at_limit is 1000 characters in 2000 bytes. Its acceptance
  // below proves that the limit counts characters; a byte count would refuse it.
  std::string at_limit, over_limit;
  for (int i = 0; i < 1000; ++i) at_limit += "é";
  over_limit = at_limit + "é";
  // Several rows are wrong in two ways, and the expected message shows which check comes first: an
  // unknown style is reported before a checkpoint that is not lent. That missing checkpoint is the
  // one retryable refusal here, since it depends on the client and not on the job.
  const Case cases[] = {
      {"not json", "paramètres illisibles", false},
      {"[1]", "paramètres illisibles", false},
      {R"({"prompt":5})", "paramètres illisibles", false},
      {R"({"seed":"x","input":"/api/worker/files/1"})", "paramètres illisibles", false},
      // The address is checked before the description.
      {R"({"input":"https://elsewhere/x.glb","prompt":""})", "adresse d'entrée invalide", false},
      {params({{"prompt", "  \t "}}), "description vide", false},
      {params({{"prompt", over_limit}}), "description trop longue", false},
      {params({{"style", "Cartoon"}}), "style inconnu", false},
      {params({{"style", "pastel"}, {"model", "other.safetensors"}}), "style inconnu", false},
      {params({{"model", "other.safetensors"}}), "checkpoint non prêté ici : other.safetensors", true},
  };
  for (const auto& c : cases) {
    // The trace is cut because one row holds a description of more than 2000 bytes.
    SCOPED_TRACE(c.raw.substr(0, 80));
    auto p = ParseRetexture(c.raw, kCheckpoints);
    ASSERT_THAT(p, ErrorIs(ErrorKind::Job, c.want));
    EXPECT_EQ(Retryable(p.error()), c.retry);
  }

  // An empty style counts as none given and falls back to classic, whereas an unknown one is an
  // error, even if it differs only in case, as Cartoon does.
  auto p = ParseRetexture(params({{"prompt", at_limit}, {"seed", 41}, {"style", ""}}), kCheckpoints);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->style, "classic");
  EXPECT_EQ(p->seed, 41);
  EXPECT_EQ(p->name, "  vase  ");
  // Unknown members are ignored whatever their type. A seed left out stays unset here and is drawn
  // later, by the run.
  auto q = ParseRetexture(params({{"style", "ink"}, {"unknown", {1}}}), kCheckpoints);
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(q->prompt, "blue glazed pottery");
  EXPECT_EQ(q->style, "ink");
  EXPECT_FALSE(q->seed.has_value());
}

// The first pass searches the whole list for a depth model before the second accepts a union one,
// so list order matters only within a pass. Letter case is ignored. An SD 1.5 depth model is not
// taken, and finding nothing gives an empty name instead of an error.
TEST(DepthControlNet, TwoPassesOfTheNameRules) {
  const struct {
    std::vector<std::string> names;
    const char* want;
    bool is_union;
  } cases[] = {
      {{"control_depth_sd15.pth", "diffusers_xl_depth_full.safetensors"}, "diffusers_xl_depth_full.safetensors", false},
      {{"controlnet-union-sdxl-1.0.safetensors"}, "controlnet-union-sdxl-1.0.safetensors", true},
      {{"control_depth_sd15.pth", "canny.pth"}, "", false},
      // A depth name wins over an earlier union one.
      {{"Union-Promax.safetensors", "SDXL_Depth.safetensors"}, "SDXL_Depth.safetensors", false},
      {{"depth-union.safetensors"}, "depth-union.safetensors", true},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const DepthControlNet got = depthControlNet(c.names);
    // is_union follows the name even when the depth pass found it, as depth-union shows. The graph
    // needs the flag to decide whether to set a control type.
    EXPECT_EQ(got.name, c.want);
    EXPECT_EQ(got.is_union, c.is_union);
  }
}

TEST(PaintGraph, GuidesTheSamplerThroughTheControlNet) {
  // The graph is written out and parsed again, so it can be compared with JSON literals in the
  // form the server would receive. A pair such as ["20",0] is a link: output 0 of node 20.
  const auto g = Json::parse(json::Dump(comfy::ToJson(paintGraph("ck.safetensors", "pos", 7, 28, "depth.png", true, 6,
                                                                  1, "dpmpp_2m", "karras", "cn_union", 1536, 1024))));
  EXPECT_EQ(g["9"]["inputs"]["filename_prefix"], "gavrik/texture3d");
  EXPECT_EQ(g["7"]["inputs"]["text"],
            "different objects, inconsistent colors, scene, room, floor, background scenery, cast shadow, text, "
            "watermark, logo, frame, border, grid lines, person, hands, blurry, lowres");
  EXPECT_EQ(g["20"], Json::parse(R"({"class_type":"LoadImage","inputs":{"image":"depth.png"}})"));
  // The depth picture is stretched to the canvas size without cropping, so its outlines stay in
  // line with the views being painted.
  EXPECT_EQ(g["21"]["inputs"], Json::parse(R"({"image":["20",0],"upscale_method":"bilinear","width":1536,
                                               "height":1024,"crop":"disabled"})"));
  EXPECT_EQ(g["22"]["inputs"]["control_net_name"], "cn_union");
  // A union model serves several control types and has to be told which one to apply, so node 23
  // sits between the loader, 22, and the node that applies it, 24.
  EXPECT_EQ(g["23"], Json::parse(R"({"class_type":"SetUnionControlNetType","inputs":{"control_net":["22",0],"type":"depth"}})"));
  EXPECT_EQ(g["24"]["inputs"], Json::parse(R"({"positive":["6",0],"negative":["7",0],"control_net":["23",0],
      "image":["21",0],"strength":0.9,"start_percent":0,"end_percent":0.9,"vae":["4",2]})"));
  // The sampler must take both prompts from node 24. Linked straight to 6 and 7, it would paint
  // without the depth guide and the graph would still run.
  EXPECT_EQ(g["3"]["inputs"]["positive"], Json::parse(R"(["24",0])"));
  EXPECT_EQ(g["3"]["inputs"]["negative"], Json::parse(R"(["24",1])"));
  EXPECT_EQ(g["3"]["inputs"]["seed"], 7);

  const auto plain = Json::parse(json::Dump(comfy::ToJson(
      paintGraph("ck", "pos", 7, 28, "d.png", false, 6, 1, "dpmpp_2m", "karras", "cn_depth_xl", 64, 64))));
  // Without a union model node 23 is left out and node 24 reads the loader directly; a link to the
  // absent node would make the graph invalid.
  EXPECT_FALSE(plain.contains("23"));
  EXPECT_EQ(plain["24"]["inputs"]["control_net"], Json::parse(R"(["22",0])"));
}

// ---- the run ----

TEST(RunRetexture, PaintsRefinesAndBakes) {
  // Progress is switched on here because the expected log at the end includes a report from the
  // middle of each pass.
  RetextureFake f(true);
  ProgressLog log;
  auto r = run(f, params({{"seed", 41}, {"style", "cartoon"}}), glbOf(sphere(24, 12)), log.Callback());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->seed, 41);

  // Uploads: the depth sheet, then the first painting under the seed.
  const auto uploads = f.fake.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // The digits in the depth sheet's name are not known in advance, so the name is found by its
  // prefix and reused below to check that both graphs load that sheet.
  std::string depth_name;
  for (const auto& [name, bytes] : uploads) {
    if (name.starts_with("gavrik_depth_")) depth_name = name;
  }
  ASSERT_THAT(depth_name, gw::testing::MatchesPattern("gavrik_depth_[0-9]+\\.png"));
  auto depth = imgx::Decode(uploads.at(depth_name));
  ASSERT_THAT(depth, IsOk());
  EXPECT_EQ(depth->width, 1536);
  EXPECT_EQ(depth->height, 1024);
  ASSERT_TRUE(uploads.contains("gavrik_tx_41.png"));

  const auto graphs = Graphs(f.fake);
  ASSERT_EQ(graphs.size(), 2u);
  const Json& paint = graphs[0];
  EXPECT_EQ(paint["6"]["inputs"]["text"],
            "blue glazed pottery, the same single object seen from six different angles, multi-view reference "
            "sheet, consistent colors and materials in every view, plain black background, soft even lighting, no "
            "shadows, game asset texture, stylized hand-painted game asset, bold saturated colors");
  EXPECT_EQ(paint["3"]["inputs"]["seed"], 41);
  EXPECT_EQ(paint["3"]["inputs"]["steps"], 28);
  // A full denoise goes with the empty latent of node 5: nothing of the starting picture is kept.
  // The detail pass pairs 0.35 with the encoded painting, which keeps its layout and redraws the
  // fine parts.
  EXPECT_EQ(paint["3"]["inputs"]["denoise"], 1.0);
  EXPECT_EQ(paint["3"]["inputs"]["latent_image"], Json::parse(R"(["5",0])"));
  EXPECT_EQ(paint["5"]["inputs"], Json::parse(R"({"width":1536,"height":1024,"batch_size":1})"));
  EXPECT_EQ(paint["20"]["inputs"]["image"], depth_name);
  EXPECT_EQ(paint["22"]["inputs"]["control_net_name"], "controlnet_union_sdxl.safetensors");
  EXPECT_TRUE(paint.contains("23"));

  const Json& detail = graphs[1];
  // The detail pass takes the job's seed plus one, 41 + 1, so the pair of passes can be repeated
  // from the one seed that is returned.
  EXPECT_EQ(detail["3"]["inputs"]["seed"], 42);
  EXPECT_EQ(detail["3"]["inputs"]["steps"], 19);
  EXPECT_EQ(detail["3"]["inputs"]["denoise"], 0.35);
  EXPECT_EQ(detail["3"]["inputs"]["cfg"], 6.0);
  EXPECT_EQ(detail["3"]["inputs"]["latent_image"], Json::parse(R"(["32",0])"));
  EXPECT_EQ(detail["30"]["inputs"]["image"], "gavrik_tx_41.png");
  // Both sides grow by one half: 1536 · 1.5 = 2304 and 1024 · 1.5 = 1536. The depth picture is
  // scaled to the same size in node 21, as guide and latent have to match.
  EXPECT_EQ(detail["31"]["inputs"], Json::parse(R"({"image":["30",0],"upscale_method":"lanczos","width":2304,
                                                    "height":1536,"crop":"disabled"})"));
  EXPECT_EQ(detail["32"]["inputs"], Json::parse(R"({"pixels":["31",0],"vae":["4",2]})"));
  EXPECT_EQ(detail["21"]["inputs"]["width"], 2304);
  EXPECT_EQ(detail["20"]["inputs"]["image"], depth_name);
  EXPECT_FALSE(detail.contains("5"));

  // The result: the same faces, textured from the 2304 × 1536 painting.
  auto back = mesh::ReadGLB(std::span(reinterpret_cast<const std::uint8_t*>(r->glb.data()), r->glb.size()));
  ASSERT_THAT(back, IsOk());
  // 528 faces, 2·24·11, are far below the decimation limit, so the count must come back unchanged.
  EXPECT_EQ(back->faces.size(), sphere(24, 12).faces.size());
  const imgx::Image atlas = textureOf(r->glb);
  // 2304 × 1536 brought down to 2048 wide is 1365.3 high, which gives 1365 rows. The atlas is 8
  // columns wider than that picture, 2048 + 8 = 2056.
  EXPECT_EQ(atlas.width, 2056);
  EXPECT_EQ(atlas.height, 1365);
  EXPECT_NE(r->glb.find("\"name\":\"vase\""), std::string::npos);
  auto thumb = imgx::Decode(r->thumb);
  ASSERT_THAT(thumb, IsOk());
  EXPECT_EQ(thumb->width, 256);
  EXPECT_EQ(thumb->height, 256);

  // The second paint and detail entries come from the fake's message of 5 steps out of 10. 32 lies
  // halfway between 5, where painting starts, and 60, where the detail pass starts. Percentages
  // must not go backwards from one stage to the next.
  EXPECT_THAT(log.Get(), ElementsAre(Pair(2, "prepare"), Pair(5, "paint"), Pair(32, "paint"), Pair(60, "detail"),
                                     Pair(75, "detail"), Pair(92, "mesh"), Pair(97, "upload")));
}

TEST(RunRetexture, DistilledCheckpointsSampleInFewSteps) {
  RetextureFake f;
  auto r = run(f, params({{"model", "juggernaut_Lightning.safetensors"}}), glbOf(sphere(8, 6)));
  ASSERT_THAT(r, IsOk());
  // No seed was given, so the run draws one in [0, 2³¹) and must return it, or the result could
  // not be reproduced.
  EXPECT_GE(r->seed, 0);
  EXPECT_LT(r->seed, std::int64_t{1} << 31);
  const auto graphs = Graphs(f.fake);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_EQ(graphs[0]["3"]["inputs"]["steps"], 8);
  EXPECT_EQ(graphs[0]["3"]["inputs"]["sampler_name"], "dpmpp_sde");
  EXPECT_EQ(graphs[0]["3"]["inputs"]["cfg"], 2.0);
  EXPECT_EQ(graphs[1]["3"]["inputs"]["steps"], 12);
  // The comparison is made in 64 bits because the largest seed, 2³¹ − 1, plus one no longer fits
  // in 32.
  EXPECT_EQ(graphs[0]["3"]["inputs"]["seed"].get<std::int64_t>() + 1, graphs[1]["3"]["inputs"]["seed"]);
  EXPECT_EQ(graphs[0]["3"]["inputs"]["seed"], r->seed);
}

TEST(RunRetexture, AFailedDetailPassKeepsTheFirstPainting) {
  // The four ways to fail cover a graph that errors, a graph that is refused, a picture of the
  // wrong shape and bytes that are no picture. None of them may cost the job its first painting.
  const struct {
    const char* name;
    std::function<std::optional<FakeComfy::Produced>(const Json&)> detail;
  } cases[] = {
      {"sampler error", [](const Json&) { return FakeComfy::Produced{Failed("out of memory")}; }},
      {"refused", [](const Json&) { return FakeComfy::Produced{{.refuse_error = "no VAEEncode"}}; }},
      {"square picture", [](const Json&) {
         FakeComfy::Produced p;
         p.files["9"] = SolidPng(64, 64, 9, 9, 9);
         return p;
       }},
      {"garbage", [](const Json&) {
         FakeComfy::Produced p;
         p.files["9"] = "not a picture";
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetextureFake f;
    // Graphs with a node 30 go to the failing producer and the rest to the normal painter, so the
    // first pass succeeds in every row.
    f.Paint([painter = SheetPainter(), detail = c.detail](const Json& graph, const std::map<std::string, std::string>& up) {
      return graph.contains("30") ? detail(graph) : painter(graph, up);
    });
    auto r = run(f, params({{"seed", 3}}), glbOf(sphere(8, 6)));
    ASSERT_THAT(r, IsOk());
    // 1544 is the 1536 columns of the first painting plus 8, at its full 1024 rows. An atlas from
    // the detail pass would be 2056 × 1365, so the size tells which painting was baked.
    EXPECT_EQ(textureOf(r->glb).width, 1544);
    EXPECT_EQ(textureOf(r->glb).height, 1024);
  }
  // The painting's upload failing skips the detail pass.
  RetextureFake f;
  f.fake.faults().Fail("POST", "/upload/image", 500);
  auto r = run(f, params(), glbOf(sphere(8, 6)));
  ASSERT_FALSE(r.has_value());  // the depth sheet's upload fails first
  EXPECT_TRUE(Retryable(r.error()));
  // The paint graph refers to the uploaded depth sheet by name, so nothing may be queued once that
  // upload has failed.
  EXPECT_TRUE(Graphs(f.fake).empty());
}

TEST(RunRetexture, EndsWithTheJobWhenCancelledDuringTheDetailPass) {
  // The detail graph never ends; the job is cancelled once the client has
  // started following it (it polls its history).
  RetextureFake f;
  // Starting at the largest value keeps the wait below from ending early: no poll count exceeds it
  // until the producer has stored the real one.
  std::atomic<std::size_t> polls_at_detail{std::numeric_limits<std::size_t>::max()};
  f.Paint([painter = SheetPainter(), &f, &polls_at_detail](const Json& graph,
                                                           const std::map<std::string, std::string>& up)
              -> std::optional<FakeComfy::Produced> {
    if (!graph.contains("30")) return painter(graph, up);
    // Polls up to this point belong to the first graph. One more means the client has received the
    // detail graph's id and so has something to cancel.
    polls_at_detail = f.fake.HistoryPolls();
    return FakeComfy::Produced{{.status_str = "running"}};
  });
  const Context ctx = Context().WithCancel();
  Result<Retextured> r = Error("not run");
  // r is written by this thread and read only after join, so it needs no lock.
  std::thread job([&] { r = run(f, params(), glbOf(sphere(8, 6)), {}, ctx); });
  // Once the detail graph's history is polled, the client knows its id.
  EXPECT_TRUE(gw::testing::WaitUntil([&] { return f.fake.HistoryPolls() > polls_at_detail; }, 60s));
  ctx.Cancel();
  job.join();
  ASSERT_FALSE(r.has_value());
  // Other detail failures fall back on the first painting, but a cancelled job has to end with the
  // context's error and produce no result.
  EXPECT_TRUE(ctxErr(r.error()));
  EXPECT_FALSE(Retryable(r.error()));
  // The server would go on computing for a client that has gone, so the run has to interrupt the
  // graph and delete its prompt. One of each is expected, because the paint graph had already
  // finished.
  EXPECT_TRUE(f.fake.WaitInterrupts(1, 10s));
  EXPECT_EQ(f.fake.DeletedPrompts().size(), 1u);
  EXPECT_EQ(f.fake.Interrupts(), 1);
}

TEST(RunRetexture, FailureTable) {
  mesh::Mesh no_faces = sphere(8, 6);
  no_faces.faces.clear();
  mesh::Mesh nan = sphere(8, 6);
  // The value passes through WriteGLB into the file, so it is the reader inside the run that has
  // to reject it.
  nan.vertices[3][1] = std::numeric_limits<double>::quiet_NaN();
  // The width picks the answer: above zero a plain picture of that size, below zero the huge
  // header, zero a broken PNG. The detail pass fails in each case, so the outcome rests on the
  // first painting alone.
  const auto painting = [](int w, int h) {
    return [w, h](const Json& graph, const std::map<std::string, std::string>&) -> std::optional<FakeComfy::Produced> {
      if (graph.contains("30")) return FakeComfy::Produced{Failed("no detail")};
      FakeComfy::Produced p;
      p.files["9"] = w > 0 ? SolidPng(w, h, 200, 100, 50) : w < 0 ? hugePngHeader() : std::string("\x89PNG broken");
      return p;
    };
  };
  struct Case {
    const char* name;
    std::vector<std::string> controlnets;
    std::string glb;
    FakeComfy::Producer producer;
    const char* want;
    bool retry;
  };
  // A fault in the object itself is final, since another attempt would read the same bytes. A
  // missing ControlNet or a bad answer from ComfyUI may be cured by a retry. The 1 × 1 row is only
  // half a pixel off 3 : 2 and must still be refused.
  const Case cases[] = {
      {"no depth controlnet", {"control_depth_sd15.pth"}, glbOf(sphere(8, 6)), SheetPainter(),
       "aucun ControlNet de profondeur prêté ici", true},
      {"not a GLB", kControlNets, "hello", SheetPainter(), "objet illisible : fichier GLB invalide", false},
      {"no faces", kControlNets, glbOf(no_faces), SheetPainter(), "objet illisible : le GLB ne contient aucun maillage",
       false},
      {"NaN position", kControlNets, glbOf(nan), SheetPainter(), "objet illisible : positions : données hors du GLB",
       false},
      {"paint pass fails", kControlNets, glbOf(sphere(8, 6)),
       [](const Json&, const std::map<std::string, std::string>&) {
         return std::optional(FakeComfy::Produced{Failed("CUDA out of memory")});
       },
       "ComfyUI : KSampler : CUDA out of memory", true},
      {"undecodable painting", kControlNets, glbOf(sphere(8, 6)), painting(0, 0), "image illisible de ComfyUI", true},
      {"100000 x 100000 header", kControlNets, glbOf(sphere(8, 6)), painting(-1, -1), "image illisible de ComfyUI", true},
      {"square painting", kControlNets, glbOf(sphere(8, 6)), painting(512, 512), "image illisible de ComfyUI", true},
      {"1 x 1 painting", kControlNets, glbOf(sphere(8, 6)), painting(1, 1), "image illisible de ComfyUI", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetextureFake f;
    // This replaces the painter installed by the constructor, so there is no progress wrapper in
    // these rows.
    f.fake.SetProducer(c.producer);
    auto p = ParseRetexture(params(), kCheckpoints);
    ASSERT_THAT(p, IsOk());
    auto r = RunRetexture(Context(), f.fake.Url(), c.controlnets, {}, *p, c.glb);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    EXPECT_EQ(Retryable(r.error()), c.retry);
  }
  // A painting of 1537 × 1024 is within a pixel of 3 : 2 and accepted.
  RetextureFake f;
  // At 1024 rows the exact width is 1536, so this one is a single column too wide. The detail pass
  // fails here as well, and the job still succeeds.
  f.fake.SetProducer(painting(1537, 1024));
  EXPECT_THAT(run(f, params(), glbOf(sphere(8, 6))), IsOk());
}

TEST(RunRetexture, CutsLargeMeshesBeforeRendering) {
  // 250,000 faces: decimated to at most 100,000 before the depth sheet.
  RetextureFake f;
  // 2 · 500 · 250 = 250,000 faces. The count is asserted first, because a smaller sphere would
  // pass the limit below without being cut.
  const mesh::Mesh big = sphere(500, 251);
  ASSERT_EQ(big.faces.size(), 250000u);
  auto r = run(f, params(), glbOf(big));
  ASSERT_THAT(r, IsOk());
  auto back = mesh::ReadGLB(std::span(reinterpret_cast<const std::uint8_t*>(r->glb.data()), r->glb.size()));
  ASSERT_THAT(back, IsOk());
  EXPECT_LE(back->faces.size(), 100000u);
  // The lower bound catches a decimation that goes far past its target and ruins the shape while
  // still meeting the limit.
  EXPECT_GT(back->faces.size(), 50000u);
}

TEST(CheckResultSize, TwelveMebibytesAtMost) {
  // 12 · 1024 · 1024 = 12,582,912 bytes is the last size accepted. The message counts in whole
  // mebibytes, so one byte more is still reported as 12 Mo.
  EXPECT_THAT(checkResultSize(12582912), IsOk());
  auto over = checkResultSize(12582913);
  ASSERT_THAT(over, ErrorIs(ErrorKind::Job, "objet trop lourd (12 Mo)"));
  EXPECT_FALSE(Retryable(over.error()));
  EXPECT_EQ(checkResultSize(40u << 20).error().message(), "objet trop lourd (40 Mo)");
}

// ---- the agent's run ----

TEST(RunRetextureJob, FetchesRunsAndUploads) {
  RetextureFake f;
  auto p = ParseRetexture(params({{"seed", 5}}), kCheckpoints);
  ASSERT_THAT(p, IsOk());
  FakeUploads uploads;
  std::vector<std::string> fetched;
  const std::string input = glbOf(sphere(8, 6));
  // The download callback must receive the input path exactly as the job gave it, and once. The id
  // returned is the one the upload callback handed out.
  auto ids = RunRetextureJob(
      Context(), f.fake.Url(), kControlNets, *p,
      [&](const Context&, const std::string& path) -> Result<std::string> {
        fetched.push_back(path);
        return input;
      },
      uploads.Callback(), {});
  ASSERT_THAT(ids, IsOk());
  EXPECT_EQ(*ids, std::vector<std::int64_t>{101});
  EXPECT_EQ(fetched, std::vector<std::string>{"/api/worker/files/9"});
  ASSERT_EQ(uploads.files.size(), 1u);
  const ResultFile& file = uploads.files[0];
  EXPECT_EQ(file.content_type, "model/gltf-binary");
  EXPECT_EQ(file.thumb_type, "image/png");
  EXPECT_TRUE(file.data.starts_with("glTF"));
  EXPECT_TRUE(file.thumb.starts_with("\x89PNG"));
  // The metadata records the seed that was used, so the picture can be made again from the stored
  // result.
  EXPECT_EQ(file.meta, json::OrderedJson::parse(R"({"model":"sdxl_base.safetensors","seed":5})"));
}

TEST(RunRetextureJob, TransferFailuresAreRetried) {
  RetextureFake f;
  auto p = ParseRetexture(params(), kCheckpoints);
  ASSERT_THAT(p, IsOk());
  FakeUploads uploads;
  // The reason given by the download is kept behind a prefix that names the step. It can be
  // retried although it came as a plain error, and no graph is queued without the object.
  auto missing = RunRetextureJob(
      Context(), f.fake.Url(), kControlNets, *p,
      [](const Context&, const std::string&) -> Result<std::string> { return Error("fichier d'entrée trop lourd"); },
      uploads.Callback(), {});
  ASSERT_THAT(missing, ErrorIs(ErrorKind::Job, "objet d'entrée : fichier d'entrée trop lourd"));
  EXPECT_TRUE(Retryable(missing.error()));
  EXPECT_TRUE(Graphs(f.fake).empty());

  // Here the painting has been done and its upload is refused. The job is still retryable, which
  // means the next attempt repeats the work. The message ends in a space because no text follows
  // the status code.
  uploads.fail_at = 1;
  const std::string input = glbOf(sphere(8, 6));
  auto refused = RunRetextureJob(
      Context(), f.fake.Url(), kControlNets, *p,
      [&](const Context&, const std::string&) -> Result<std::string> { return input; }, uploads.Callback(), {});
  ASSERT_THAT(refused, ErrorIs(ErrorKind::Job, "envoi au site refusé : HTTP 500 "));
  EXPECT_TRUE(Retryable(refused.error()));
}

}  // namespace
}  // namespace gw::jobs
