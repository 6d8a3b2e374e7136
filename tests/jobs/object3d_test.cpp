// Object-3D jobs without a server: parameters, checkpoint and road choice,
// the graphs as ComfyUI receives them, the white-border test and the
// stage-aware progress of the engines.
#include "jobs/object3d.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_comfy_jobs.h"
#include "support/matchers.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::ErrorIs;
using testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a job that passes every check, then lays `over` on top. A key given in `over` replaces
// the default whole, so a row of a table names only the values it wants to break or add.
std::string params(const Json& over = Json::object()) {
  Json p = {{"input", "/api/worker/files/1"}, {"faces", 20000}, {"candidates", 1}};
  p.update(over);
  return p.dump();
}

Json view(const std::string& input, const std::string& side) { return Json{{"input", input}, {"side", side}}; }

// The rows pin the order of the checks by carrying two faults and expecting the message of the
// earlier one: unreadable JSON, input address, faces, candidates, shape address, number of views,
// engine, then address and side of each view. Swapping two checks in the parser changes which
// message comes out and fails a row. The limits show as well: 4 views pass and 5 do not, 1 or 2
// candidates pass and 0 or 3 do not.
TEST(ParseObject3D, ChecksInOrder) {
  const Json good_view = view("/api/worker/files/2", "back");
  const struct {
    std::string raw;
    const char* want;  // empty: accepted
  } cases[] = {
      {"{not json", "paramètres illisibles"},
      {params({{"faces", "many"}}), "paramètres illisibles"},
      {params({{"views", Json::array({"/api/worker/files/2"})}}), "paramètres illisibles"},
      // Each check wins over every later one.
      {params({{"input", "https://x/y.png"}, {"faces", 30000}}), "adresse d'entrée invalide"},
      {params({{"faces", 30000}, {"candidates", 0}}), "nombre de faces non pris en charge"},
      {params({{"candidates", 0}, {"shape", "/elsewhere"}}), "nombre d'essais hors limites"},
      {params({{"candidates", 3}}), "nombre d'essais hors limites"},
      {params({{"shape", "/elsewhere"}, {"views", Json::array({good_view, good_view, good_view, good_view, good_view})}}),
       "adresse de la forme invalide"},
      {params({{"views", Json::array({good_view, good_view, good_view, good_view, good_view})},
               {"engine", "meshy"}}),
       "trop d'images d'autres angles"},
      {params({{"engine", "meshy"}, {"views", Json::array({view("/x", "")})}}), "moteur inconnu : meshy"},
      {params({{"engine", "Trellis2"}}), "moteur inconnu : Trellis2"},
      {params({{"views", Json::array({view("/x", "under")})}}), "adresse d'une image d'un autre angle invalide"},
      {params({{"views", Json::array({good_view, view("/api/worker/files/3", "Front")})}}), "côté inconnu : Front"},
      // Accepted: every face budget, both counts, every side, every engine.
      {params({{"faces", 40000}, {"candidates", 2}, {"engine", "pixal3d"}}), ""},
      {params({{"faces", 60000},
               {"engine", "hunyuan"},
               {"shape", "/api/worker/files/9"},
               {"views", Json::array({view("/api/worker/files/3", ""), view("/api/worker/files/4", "top"),
                                      view("/api/worker/files/5", "left"), view("/api/worker/files/6", "right")})}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = ParseObject3D(c.raw);
    // An empty `want` marks an accepted job, so the loop goes on before it reaches `p.error()`,
    // which only a failed result has.
    if (*c.want == '\0') {
      EXPECT_THAT(p, IsOk());
      continue;
    }
    ASSERT_THAT(p, ErrorIs(ErrorKind::Job, c.want));
    // Bad parameters stay bad on every attempt, so the error must not be retryable, unlike the
    // failures of `chooseRoad` below.
    EXPECT_FALSE(Retryable(p.error()));
  }
}

TEST(ParseObject3D, ReadsEveryField) {
  // The key "Input" still fills `input`, and the unknown key "other" is ignored instead of
  // refused. Values get no such leniency: the table above refuses "Trellis2" and "Front" for their
  // capital letter.
  auto p = ParseObject3D(R"({"Input":"/api/worker/files/1","name":" vase ","faces":40000,"candidates":2,
    "seed":123456789012,"views":[{"input":"/api/worker/files/2","side":"back"}],"generate":true,
    "shape":"/api/worker/files/3","engine":"trellis2","other":1})");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->input, "/api/worker/files/1");
  // The spaces around the name survive parsing; nothing trims them at this stage.
  EXPECT_EQ(p->name, " vase ");
  EXPECT_EQ(p->faces, 40000);
  EXPECT_EQ(p->candidates, 2);
  // The seed is above 4294967295, so a 32-bit field anywhere on the way would cut it.
  EXPECT_EQ(p->seed, 123456789012);
  ASSERT_EQ(p->views.size(), 1u);
  EXPECT_EQ(p->views[0].side, "back");
  EXPECT_TRUE(p->generate);
  EXPECT_EQ(p->shape, "/api/worker/files/3");
  EXPECT_EQ(p->engine, "trellis2");
}

// A 2.1 checkpoint wins wherever it stands in the list and however it is spelled: "v2_1", "2.1" or
// "V2.1". Without one, the first Hunyuan name is taken, which is why the mini model wins in the
// fourth row. Engine ids in the same list do not count, and no match gives an empty string.
TEST(HunyuanModel, PrefersVersion21AmongCheckpoints) {
  const struct {
    std::vector<std::string> lent;
    std::string want;
  } cases[] = {
      {{"trellis2", "hunyuan3d-dit-v2-0.safetensors", "hunyuan3d_dit_v2_1.safetensors"},
       "hunyuan3d_dit_v2_1.safetensors"},
      {{"hunyuan3d-v2.safetensors", "Hunyuan3D-2.1.safetensors"}, "Hunyuan3D-2.1.safetensors"},
      {{"hunyuan_V2.1_fast.safetensors"}, "hunyuan_V2.1_fast.safetensors"},
      {{"hunyuan3d-v2-mini.safetensors", "hunyuan3d-v2.safetensors"}, "hunyuan3d-v2-mini.safetensors"},
      {{"pixal3d", "trellis2"}, ""},
      {{"trellis2"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hunyuanModel(c.lent), c.want);
  }
}

// A filled engine description for the road and graph tests. The unet name is derived from the id,
// so "trellis2" gives "trellis2_unet.safetensors" and a graph built from the wrong engine shows at
// once.
detect::Engine3D engine(const std::string& id) {
  detect::Engine3D e;
  e.id = id;
  e.unet = id + "_unet.safetensors";
  e.shape_vae = "trellis_shape_vae.safetensors";
  e.tex_vae = "trellis_texture_vae.safetensors";
  e.vision = "dino_v3_naf.safetensors";
  // Only pixal3d carries this model; for any other id the field keeps its default, as the graph
  // test expects a node loading it for pixal3d alone.
  if (id == "pixal3d") e.moge = "moge_2.pt";
  e.bg = "BiRefNet";
  return e;
}

TEST(ChooseRoad, ShapeThenNamedEngineThenHunyuan) {
  // The second entry is an engine id, not a checkpoint. Rows that lend only "trellis2" prove that
  // it does not open the Hunyuan road.
  const std::vector<std::string> checkpoint = {"hunyuan3d_v2_1.safetensors", "trellis2"};
  // The order matters: the automatic choice without a checkpoint takes the first engine, so
  // swapping these two would turn the expected "trellis2" into "pixal3d".
  const std::vector<detect::Engine3D> both = {engine("trellis2"), engine("pixal3d")};
  const std::vector<detect::Engine3D> trellis = {engine("trellis2")};
  using Kind = Road::Kind;
  const struct {
    const char* name;
    std::string engine;
    bool shape;
    std::vector<std::string> lent;
    std::vector<detect::Engine3D> engines;
    std::optional<Kind> kind;  // none: fails
    std::string engine_id;
    const char* error;
  } cases[] = {
      {"supplied shape beats everything", "pixal3d", true, {}, {}, Kind::kShape, "", ""},
      {"named engine", "pixal3d", false, checkpoint, both, Kind::kEngine, "pixal3d", ""},
      {"named engine absent even with a checkpoint", "pixal3d", false, checkpoint, trellis, std::nullopt, "",
       "moteur pixal3d absent ici"},
      {"automatic with a checkpoint", "", false, checkpoint, both, Kind::kHunyuan, "", ""},
      {"automatic without checkpoint takes the first engine", "", false, {"trellis2"}, both, Kind::kEngine,
       "trellis2", ""},
      {"hunyuan asked", "hunyuan", false, checkpoint, both, Kind::kHunyuan, "", ""},
      {"hunyuan asked without checkpoint", "hunyuan", false, {"trellis2"}, both, std::nullopt, "",
       "aucun modèle Hunyuan3D prêté ici"},
      {"nothing at all", "", false, {}, {}, std::nullopt, "", "aucun modèle Hunyuan3D prêté ici"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object3DParams p;
    p.engine = c.engine;
    // The supplied shape is announced by the flag alone; `p.shape` stays unset in all rows.
    auto road = chooseRoad(p, c.shape, c.lent, c.engines);
    if (!c.kind.has_value()) {
      ASSERT_THAT(road, ErrorIs(ErrorKind::Job, c.error));
      // What is missing is a model on this machine, not something in the job, so the error has to
      // stay retryable.
      EXPECT_TRUE(Retryable(road.error()));
      continue;
    }
    ASSERT_THAT(road, IsOk());
    EXPECT_EQ(road->kind, *c.kind);
    // Holds for all three roads: the engine id must stay empty when the road is a shape or
    // Hunyuan.
    EXPECT_EQ(road->engine.id, c.engine_id);
    if (road->kind == Kind::kHunyuan) {
      EXPECT_EQ(road->checkpoint, "hunyuan3d_v2_1.safetensors");
    }
  }
}

TEST(WhiteBorder, EightyPercentOfTheSamplesMustBeWhite) {
  // A 128 × 100 picture: 128 samples on each of the top and bottom rows and
  // 100 on each side column (456 in all). The top row is dark from x = 0 up
  // to `dark`.
  const auto picture = [](int dark) {
    return testing::comfyjobs::Picture(128, 100, [dark](int x, int y) {
      // The block in the middle (x 41 to 79, y 41 to 59) is black but touches no edge. It would
      // spoil the result only if the test looked beyond the border. The rest is 240, above the
      // limit of 235.
      const std::uint8_t v = (y == 0 && x < dark) ? 20 : (y > 40 && y < 60 && x > 40 && x < 80 ? 0 : 240);
      return std::array<std::uint8_t, 4>{v, v, v, 255};
    });
  };
  EXPECT_TRUE(whiteBorder(picture(0)));
  // Dark up to x = 90: 91 dark samples (the corner is in the top row and the
  // left column) of 456 leave 80.04 % white; two more leave 79.6 %.
  EXPECT_TRUE(whiteBorder(picture(90)));
  EXPECT_FALSE(whiteBorder(picture(92)));
  // 235 is white, 234 is not.
  const auto grey = [](std::uint8_t v) {
    // Only red is lowered, so one channel under the limit must be enough to lose white. An average
    // would let it through: (234 + 255 + 255) / 3 is 248.
    return testing::comfyjobs::Picture(8, 8, [v](int, int) { return std::array<std::uint8_t, 4>{v, 255, 255, 255}; });
  };
  EXPECT_TRUE(whiteBorder(grey(235)));
  EXPECT_FALSE(whiteBorder(grey(234)));
}

TEST(Graphs, HunyuanFollowsTheCheckpointVersion) {
  for (const auto& [checkpoint, resolution, crop] :
       {std::tuple{"hunyuan3d_v2_1.safetensors", 4096, "center"}, std::tuple{"hunyuan3d-v2.safetensors", 3072, "none"}}) {
    SCOPED_TRACE(checkpoint);
    // The graph goes through text and back, so the checks see the values as they are serialised,
    // not as the builder holds them.
    const Json g = Json::parse(comfy::ToJson(hunyuanGraph(checkpoint, "in/gavrik_obj_1.png", 100)).dump());
    EXPECT_EQ(g["1"]["inputs"]["ckpt_name"], checkpoint);
    EXPECT_EQ(g["3"]["inputs"]["image"], "in/gavrik_obj_1.png");
    EXPECT_EQ(g["4"]["inputs"]["crop"], crop);
    EXPECT_EQ(g["6"]["inputs"]["resolution"], resolution);
    EXPECT_EQ(g["7"]["inputs"]["seed"], 100);
    // In ComfyUI's format a link is the source node's id and the index of its output, counted from
    // 0: this is the second output of node 5.
    EXPECT_EQ(g["7"]["inputs"]["negative"], Json::array({"5", 1}));
    EXPECT_EQ(g["9"]["inputs"]["algorithm"], "surface net");
    EXPECT_EQ(g["10"]["class_type"], "SaveGLB");
    EXPECT_EQ(g["10"]["inputs"]["filename_prefix"], "gavrik/objet");
    // The count catches a node added or left behind that no line above looks at.
    EXPECT_EQ(g.size(), 10u);
  }
  const Json sv3d = Json::parse(comfy::ToJson(sv3dGraph("sv3d_p.safetensors", "gavrik_sv3d_1.png", 5, 12.5)).dump());
  EXPECT_EQ(sv3d["3"]["inputs"]["elevation"], 12.5);
  EXPECT_EQ(sv3d["3"]["inputs"]["video_frames"], 21);
  EXPECT_EQ(sv3d["5"]["inputs"]["scheduler"], "karras");
  EXPECT_EQ(sv3d["7"]["inputs"]["filename_prefix"], "gavrik/sv3d");
}

TEST(Graphs, EngineGraphForBothEngines) {
  for (const char* id : {"trellis2", "pixal3d"}) {
    SCOPED_TRACE(id);
    const bool pixal = std::string(id) == "pixal3d";
    const std::string text = comfy::ToJson(engineGraph("a.png", "a_masque.png", 60000, 7, engine(id))).dump();
    const Json g = Json::parse(text);
    // The four samplers: seeds 7..10, 56 steps in all.
    int steps = 0;
    std::vector<std::int64_t> seeds;
    for (const char* node : {"31", "34", "36", "39"}) {
      EXPECT_EQ(g[node]["class_type"], "KSampler");
      seeds.push_back(g[node]["inputs"]["seed"].get<std::int64_t>());
      steps += g[node]["inputs"]["steps"].get<int>();
    }
    // Each sampler gets its own seed, counted up from the 7 passed in, in the order of the node
    // ids listed above.
    EXPECT_THAT(seeds, ElementsAre(7, 8, 9, 10));
    // The same 56 is the total that `StageProgress` measures against below, so a change of steps
    // in the graph also shifts the reported percentages.
    EXPECT_EQ(steps, 56);
    EXPECT_EQ(g["36"]["inputs"]["scheduler"], "simple");
    EXPECT_EQ(g["51"]["inputs"]["target_face_count"], 60000);
    EXPECT_EQ(g["56"]["inputs"]["filename_prefix"], std::string("gavrik/objet_") + id);
    // This resolution goes out as a string, whereas the Hunyuan graph sends its own as a number.
    EXPECT_EQ(g["32"]["inputs"]["resolution"], "32");
    EXPECT_EQ(g["2"]["inputs"]["image"], "a_masque.png");
    EXPECT_EQ(g["11"]["inputs"]["unet_name"], std::string(id) + "_unet.safetensors");
    EXPECT_EQ(g["40"]["class_type"], pixal ? "Pixal3DConditioning" : "Trellis2Conditioning");
    EXPECT_EQ(g["40"]["inputs"].size(), pixal ? 3u : 2u);
    // Nodes 5 to 7 belong to pixal3d; node 5 loads the model that `engine()` sets only for that
    // id.
    EXPECT_EQ(g.contains("5") && g.contains("6") && g.contains("7"), pixal);
    if (pixal) {
      EXPECT_EQ(g["5"]["inputs"]["model_name"], "moge_2.pt");
    }
    // Whole reals go out as integers, others with their fraction.
    EXPECT_NE(text.find(R"("cfg":1,)"), std::string::npos);
    // The search covers the whole text, file names included, so no name given to this graph may
    // contain "1.0".
    EXPECT_EQ(text.find("1.0"), std::string::npos);
    EXPECT_EQ(g["20"]["inputs"]["start_percent"], 0.667);
    // The dot is part of one flat key; it is not a path into a nested object.
    EXPECT_TRUE(g["50"]["inputs"]["sign_mode.qef"].is_boolean());
  }
}

TEST(StageProgress, StagesAddUpWhenTheServerCountsAgain) {
  testing::comfyjobs::ProgressLog log;
  StageProgress stages(log.Callback());
  // A count lower than the one before starts a new stage, and the finished stages are added to it.
  // The percentages fit 10 + 75 × done / 56, rounded down: 1 gives 11, 12 gives 26, 17 gives 32
  // and 12 + 20 gives 52. The next 12 is a third stage, 44 done and 68 %. Repeating 12 starts
  // nothing, and counts past the total stay at 85.
  for (std::int64_t v : {1, 12, 5, 20, 12, 12, 56, 80}) stages(v);
  // 12 of 12 then 5 of the second stage: 17 of 56 steps.
  EXPECT_THAT(log.Get(), ElementsAre(Pair(11, "shape"), Pair(26, "shape"), Pair(32, "shape"), Pair(52, "shape"),
                                     Pair(68, "shape"), Pair(68, "shape"), Pair(85, "shape"), Pair(85, "shape")));
}

}  // namespace
}  // namespace gw::jobs
