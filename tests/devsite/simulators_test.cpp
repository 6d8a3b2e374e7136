// The development site's ComfyUI and Ollama simulators, driven by the real
// job runners: each job kind gets a result of the asked shape, with progress
// spread over time.
#include "simulators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/base64.h"
#include "core/text.h"
#include "imgx/imgx.h"
#include "jobs/comfy_jobs.h"
#include "jobs/jobs.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"
#include "support/matchers.h"

namespace gw::devsite {
namespace {

using ::gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using namespace std::chrono_literals;

// Progress reports with the time each arrived.
struct Steps {
  // Guards seen. The callback locks it for each report and Spread for its whole read, so reports
  // may come from another thread.
  std::mutex mu;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> seen;
  // The returned function keeps a pointer to this object, so the Steps must stay in place until
  // the run that reports to it has ended.
  jobs::Progress Callback() {
    return [this](int pct, const std::string&) {
      std::lock_guard lock(mu);
      seen.emplace_back(pct, std::chrono::steady_clock::now());
    };
  }
  // Distinct percentages reported, and the time between the first and the last.
  std::pair<std::size_t, std::chrono::steady_clock::duration> Spread() {
    // Repeated percentages count once, but their times still matter: reports of 10, 10 and 40 give
    // two distinct values and the time from the first 10 to the 40.
    std::lock_guard lock(mu);
    std::set<int> distinct;
    for (const auto& s : seen) distinct.insert(s.first);
    // front() and back() need at least one element, so a run without reports returns zero for both
    // values.
    if (seen.empty()) return {0, {}};
    return {distinct.size(), seen.back().second - seen.front().second};
  }
};

class Simulators : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pace is filled in before the simulators receive it, and kept as a member so that tests
    // can derive their time bounds from it.
    pace_.graph = 400ms;
    pace_.token = 2ms;
    StockComfy(comfy_, pace_);
    StockOllama(ollama_, pace_);
  }
  // Members are destroyed in reverse order, so declaring the pace first makes it outlive both
  // fakes.
  Pace pace_;
  gw::testing::FakeComfy comfy_;
  gw::testing::FakeOllama ollama_;
  Context ctx_ = Context().WithTimeout(60s);
};

TEST_F(Simulators, TexturesComeAtTheAskedSizeWithProgressOverTime) {
  // Two sizes, so that a simulator answering with one fixed size cannot pass.
  for (const int size : {512, 768}) {
    SCOPED_TRACE(size);
    auto params = jobs::ParseTexture(R"({"model":"sdxl_base_1.0.safetensors","prompt":"moss","kind":"floor","size":)" +
                                         std::to_string(size) + R"(,"count":1,"seamless":true,"seed":3})",
                                     {kSdxlModel});
    ASSERT_THAT(params, IsOk());
    std::vector<std::string> images;
    Steps steps;
    auto run = jobs::RunTexture(
        ctx_, comfy_.Url(), steps.Callback(),
        [&](int, std::string jpeg, std::string, json::OrderedJson) -> Result<void> {
          images.push_back(std::move(jpeg));
          return {};
        },
        *params);
    ASSERT_THAT(run, IsOk());
    ASSERT_EQ(images.size(), 1u);
    auto img = imgx::Decode(images[0]);
    ASSERT_THAT(img, IsOk());
    EXPECT_EQ(img->width, size);
    EXPECT_EQ(img->height, size);
    // Three graphs (image, detail, seams), each running for the pace's time.
    const auto [distinct, spread] = steps.Spread();
    EXPECT_GE(distinct, 6u);
    // With graphs of 400 ms this asks for at least 800 ms, one graph less than the three that run,
    // because the spread starts at the first report rather than at the start of the run.
    EXPECT_GE(spread, 2 * pace_.graph);
  }
}

TEST_F(Simulators, SeamlessTexturesTileWithoutAVisibleSeam) {
  auto params = jobs::ParseTexture(
      R"({"model":"sdxl_base_1.0.safetensors","prompt":"slate","kind":"floor","size":512,"count":1,"seamless":true,"seed":8})",
      {kSdxlModel});
  ASSERT_THAT(params, IsOk());
  std::string jpeg;
  json::OrderedJson meta;
  ASSERT_THAT(jobs::RunTexture(
                  ctx_, comfy_.Url(), [](int, const std::string&) {},
                  [&](int, std::string j, std::string, json::OrderedJson m) -> Result<void> {
                    jpeg = std::move(j);
                    meta = std::move(m);
                    return {};
                  },
                  *params),
              IsOk());
  EXPECT_EQ(meta["seams"], "inpaint");  // the repair graph was answered
  auto img = imgx::Decode(jpeg);
  ASSERT_THAT(img, IsOk());
  // Across the wrap-around edge the picture changes no more than between
  // two neighbouring columns inside it; and its centre, where the repaint
  // went, is paving, not a flat fill.
  const auto columnStep = [&](int a, int b) {
    // Sums the red, green and blue differences of two columns and averages them over the rows;
    // alpha, the fourth byte of each pixel, is left out. Columns differing by 5 in each channel
    // give 15.
    double sum = 0;
    for (int y = 0; y < img->height; ++y) {
      for (int c = 0; c < 3; ++c) sum += std::abs(img->Row(y)[4 * a + c] - img->Row(y)[4 * b + c]);
    }
    return sum / img->height;
  };
  // Compares columns 511 and 0, which touch when the texture is tiled. An inner step of 4 allows
  // up to 22 at the edge; the added 10 keeps the limit usable where the inner columns are almost
  // equal.
  EXPECT_LT(columnStep(img->width - 1, 0), 3 * columnStep(100, 101) + 10);
  std::set<int> centre;
  // Reads the red values of 40 pixels on the middle row; a flat fill would give one value, or a
  // few after JPEG compression.
  for (int x = 236; x < 276; ++x) centre.insert(img->Row(256)[4 * x]);
  EXPECT_GT(centre.size(), 8u);
}

TEST_F(Simulators, BackgroundRemovalCutsTheVaseOutOfTheSamplePhoto) {
  Steps steps;
  auto cut = jobs::RunBgRemoval(ctx_, comfy_.Url(), kBgModel, SamplePhoto(), steps.Callback());
  ASSERT_THAT(cut, IsOk());
  // The vase spans about 240 × 335 pixels of the 640 × 480 photo.
  EXPECT_GT(cut->width, 200);
  // The upper bounds show that the result was cropped to the vase: the whole photo would be 640
  // wide and 480 high.
  EXPECT_LT(cut->width, 320);
  EXPECT_GT(cut->height, 300);
  EXPECT_LT(cut->height, 420);
  auto png = imgx::Decode(cut->png);
  ASSERT_THAT(png, IsOk());
  EXPECT_EQ(png->Row(0)[3], 0);  // a corner of the backdrop: transparent
  // Samples the middle column two thirds of the way down, where the vase must be fully opaque.
  const std::uint8_t* middle = png->Row(png->height * 2 / 3) + 4 * (png->width / 2);
  EXPECT_EQ(middle[3], 255);
  EXPECT_GT(middle[0], middle[2]);  // red vase
  EXPECT_GE(steps.Spread().first, 4u);
}

TEST_F(Simulators, AudioIsAnMp3OfTheAskedLength) {
  auto params = jobs::ParseAudio(R"({"prompt":"rain","kind":"sfx","seconds":3,"seed":5})");
  ASSERT_THAT(params, IsOk());
  Steps steps;
  auto sound = jobs::RunAudio(ctx_, comfy_.Url(), {kAudioModel}, kAudioEncoder, *params, steps.Callback());
  ASSERT_THAT(sound, IsOk());
  EXPECT_EQ(sound->checkpoint, kAudioModel);
  // Without this check an empty result would pass the next two: 0 is a multiple of 417, and the
  // loop would not run.
  ASSERT_GE(sound->mp3.size(), 417u);
  // Whole frames, each opening with the MPEG-1 layer III sync word; 1152
  // samples at 44.1 kHz each.
  EXPECT_EQ(sound->mp3.size() % 417, 0u);
  for (std::size_t at = 0; at < sound->mp3.size(); at += 417) {
    // The cast is needed because char may be signed, in which case the byte 0xFF would read as -1
    // and not match.
    ASSERT_EQ(static_cast<unsigned char>(sound->mp3[at]), 0xFF);
    ASSERT_EQ(static_cast<unsigned char>(sound->mp3[at + 1]), 0xFB);
  }
  // A frame lasts about 26 ms, so 3 seconds take 115 frames, or 3.004 s. The tolerance of 0.05
  // leaves room for one frame more or less.
  const double seconds = static_cast<double>(sound->mp3.size() / 417) * 1152 / 44100;
  EXPECT_NEAR(seconds, 3.0, 0.05);
  EXPECT_GE(steps.Spread().first, 4u);
}

struct ChatCase {
  std::string name;
  std::string params;
  bool vision;
  std::string expect;  // a piece the answer holds
};

TEST_F(Simulators, ChatsStreamTheirAnswerWordByWord) {
  // Base64 text holds no character that JSON must escape, so it can be pasted straight into the
  // parameters below.
  const std::string photo = base64::Encode(SamplePhoto());
  // Each expected piece depends on the input: the first answer quotes the prompt, the second gives
  // the size of the picture sent, which shows that the image arrived.
  const std::vector<ChatCase> cases = {
      {"text", R"({"model":"llama3.1:8b","prompt":"How do I varnish a figurine?"})", false,
       "\"How do I varnish a figurine?\""},
      {"vision", R"({"model":"llava:7b","prompt":"What is this?","images":[")" + photo + R"("]})", true,
       "640 × 480 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = jobs::ParseText(c.params, {kTextModel, kVisionModel}, c.vision, 16384, 16384, 900);
    ASSERT_THAT(params, IsOk());
    std::vector<std::string> pieces;
    auto answer = jobs::RunText(
        ctx_, ollama_.Url(), [](int, const std::string&) {},
        [&](std::string_view piece) { pieces.emplace_back(piece); }, *params);
    ASSERT_THAT(answer, IsOk());
    EXPECT_THAT(*answer, ::testing::HasSubstr(c.expect));
    // An answer delivered in one block would still match the text; the number of pieces is what
    // shows streaming.
    EXPECT_GT(pieces.size(), 10u);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    // The pieces are joined as they came and then trimmed, since the returned answer has no
    // whitespace at its ends.
    EXPECT_EQ(std::string(text::TrimSpace(joined)), *answer);
  }
}

TEST_F(Simulators, ChatAnswersAreCutAtTheAskedLength) {
  auto params = jobs::ParseText(R"({"model":"llama3.1:8b","prompt":"Tell me everything.","max_tokens":5})",
                                {kTextModel}, false, 16384, 16384, 900);
  ASSERT_THAT(params, IsOk());
  int pieces = 0;
  auto answer = jobs::RunText(
      ctx_, ollama_.Url(), [](int, const std::string&) {}, [&](std::string_view) { ++pieces; }, *params);
  ASSERT_THAT(answer, IsOk());
  // The simulator sends one piece per token, so max_tokens of 5 must give exactly five calls.
  EXPECT_EQ(pieces, 5);
}

TEST_F(Simulators, UnknownModelsAreRefusedAsOllamaDoes) {
  // The model is put on the allowed list so that parsing succeeds and the refusal has to come from
  // the simulator.
  auto params = jobs::ParseText(R"({"model":"mistral:7b","prompt":"hi"})", {"mistral:7b"}, false, 16384, 16384, 900);
  ASSERT_THAT(params, IsOk());
  auto answer = jobs::RunText(
      ctx_, ollama_.Url(), [](int, const std::string&) {}, [](std::string_view) {}, *params);
  ASSERT_THAT(answer, ErrorHasMessage(::testing::HasSubstr("404")));
}

}  // namespace
}  // namespace gw::devsite
