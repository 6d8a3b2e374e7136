/*
 * Checks background removal from the request to the uploaded transparent PNG, against a fake
 * ComfyUI. RunBgRemovalJob fetches the input and passes it to RunBgRemoval, which uploads it, runs
 * the graph and downloads two pictures: the mask and the source as ComfyUI read it. cutout then
 * turns the mask into alpha, crops to the subject with a margin and limits the size. The test
 * pictures encode coordinates in their colours, so a cropped pixel tells where it came from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "jobs/comfy_jobs.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/matchers.h"

namespace gw::jobs {
namespace {

using json::Json;
using testing::FakeComfy;
using testing::ErrorHasMessage;
using testing::ErrorIs;
using testing::IsOk;
using namespace testing::comfyjobs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::chrono_literals;

using Pixel = std::array<std::uint8_t, 4>;

// A grey mask picture: `inside(x, y)` gives the subject's value.
template <class F>
imgx::Image maskOf(int w, int h, F inside) {
  // The value is repeated in red, green and blue with full alpha, the form in which a mask comes
  // back as a picture.
  return Picture(w, h, [&](int x, int y) {
    const std::uint8_t v = inside(x, y);
    return Pixel{v, v, v, 255};
  });
}

// Red holds x and green holds y, both modulo 256, so wide pictures repeat every 256 columns.
imgx::Image sourceOf(int w, int h) {
  return Picture(w, h, [](int x, int y) {
    return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 200, 255};
  });
}

TEST(ParseBgRemoval, InputMustBeASitePath) {
  auto ok = ParseBgRemoval(R"({"input":"/api/worker/files/12/photo.jpg","name":"chat"})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->input, "/api/worker/files/12/photo.jpg");
  EXPECT_EQ(ok->name, "chat");

  // The address contains a valid site path, but it does not start with it. Accepting it would make
  // the worker fetch from another host.
  auto full = ParseBgRemoval(R"({"input":"https://evil.example/api/worker/files/1"})");
  ASSERT_THAT(full, ErrorIs(ErrorKind::Job, "adresse d'entrée invalide"));
  EXPECT_FALSE(Retryable(full.error()));

  // A decoding failure is handed on as it is.
  auto bad = ParseBgRemoval(R"({"input":12})");
  ASSERT_THAT(bad, ErrorHasMessage(HasSubstr("input")));
  EXPECT_FALSE(ParseBgRemoval("{").has_value());
}

TEST(Cutout, SubjectCoverageLimits) {
  struct Case {
    const char* name;
    imgx::Image mask;
    const char* want;
  };
  // The speck is 7 × 7 = 49 pixels of 10000, or 0.49 %. The first mask is 8 everywhere, one below
  // the lowest value that counts as subject.
  const Case cases[] = {
      {"nothing at 9 or more", maskOf(100, 100, [](int, int) { return 8; }), "aucun sujet trouvé dans l'image"},
      {"a speck under half a percent", maskOf(100, 100, [](int x, int y) { return x < 7 && y < 7 ? 255 : 0; }),
       "aucun sujet trouvé dans l'image"},
      {"close-up covering 90 %", maskOf(100, 100, [](int x, int) { return x < 90 ? 255 : 0; }),
       "le sujet occupe presque toute l'image : rien à détourer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cutout(sourceOf(100, 100), c.mask);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    // The picture itself is the cause, so another try would end the same way.
    EXPECT_FALSE(Retryable(r.error()));
  }
}

TEST(Cutout, ComposesAndCropsWithMargin) {
  // Subject 10..29 × 20..39 in a 100 × 50 picture: margin 2.
  const imgx::Image mask = maskOf(100, 50, [](int x, int y) { return x >= 10 && x < 30 && y >= 20 && y < 40 ? 200 : 3; });
  auto r = cutout(sourceOf(100, 50), mask);
  ASSERT_THAT(r, IsOk());
  // The margin is the longer side divided by 50: 100 / 50 = 2 on each side, so 20 + 2 × 2 = 24.
  // The background value 3 must not widen the box.
  EXPECT_EQ(r->width, 24);
  EXPECT_EQ(r->height, 24);
  auto png = imgx::Decode(r->png);
  ASSERT_THAT(png, IsOk());
  ASSERT_EQ(png->width, 24);
  // (0, 0) of the crop is source (8, 18): background, alpha from the mask.
  EXPECT_EQ((Pixel{png->Row(0)[0], png->Row(0)[1], png->Row(0)[2], png->Row(0)[3]}), (Pixel{8, 18, 200, 3}));
  // Pixel (5, 5) of the crop is source (13, 23), inside the subject: alpha is the mask's 200, not
  // rounded up to 255, and red is the source x, 13.
  EXPECT_EQ(png->Row(5)[4 * 5 + 3], 200);
  EXPECT_EQ(png->Row(5)[4 * 5], 13);
  EXPECT_THAT(imgx::Decode(r->thumb), IsOk());
}

TEST(Cutout, MaskAtAnotherResolutionIsScaled) {
  const imgx::Image mask = maskOf(50, 25, [](int x, int y) { return x >= 10 && x < 20 && y >= 5 && y < 15 ? 255 : 0; });
  auto r = cutout(sourceOf(100, 50), mask);
  ASSERT_THAT(r, IsOk());
  // Subject 20..39 × 10..29 at full size, margin 2.
  EXPECT_EQ(r->width, 24);
  // The mask has half the side lengths of the source, so its rows 5..14 become 10..29, and the box
  // must land exactly there.
  EXPECT_EQ(r->height, 24);
}

TEST(Cutout, LargePhotoCroppedBeforeSizeLimit) {
  const imgx::Image mask =
      maskOf(4000, 3000, [](int x, int y) { return x >= 2000 && x < 2400 && y >= 1000 && y < 1300 ? 255 : 0; });
  auto r = cutout(sourceOf(4000, 3000), mask);
  ASSERT_THAT(r, IsOk());
  // Cropping comes first: 400 plus two margins of 4000 / 50 = 80 is 560, well under 2048.
  // Shrinking the whole photo to 2048 first would leave the subject only about 205 pixels wide.
  EXPECT_EQ(r->width, 400 + 2 * 80);
  EXPECT_EQ(r->height, 300 + 2 * 80);
}

TEST(Cutout, WideCutoutIsFittedWithin2048) {
  // Every tenth column plus the last gives 481 columns, about 7.7 % of the picture, though the box
  // spans 4800 × 800. A solid box would cover 77 % and come nearer to the limit on subjects that
  // fill the picture.
  const imgx::Image mask = maskOf(5000, 1000, [](int x, int y) {
    return x >= 100 && x < 4900 && y >= 100 && y < 900 && (x % 10 == 0 || x == 4899) ? 255 : 0;
  });
  auto r = cutout(sourceOf(5000, 1000), mask);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->width, 2048);
  // With margins of 100 the crop is the whole 5000 × 1000, and 1000 × 2048 / 5000 = 409.6 is
  // rounded down.
  EXPECT_EQ(r->height, 409);
}

// A ComfyUI that holds both pictures of a 64 × 48 job. The outcome is not queued here, so a test
// can first choose a good, broken or endless one.
struct BgFake {
  FakeComfy fake;
  BgFake() {
    fake.AddFile("masque.png", "gavrik", "output",
                 imgx::EncodePNG(maskOf(64, 48, [](int x, int y) { return x >= 20 && x < 40 && y >= 10 && y < 30 ? 255 : 0; })));
    fake.AddFile("source.png", "gavrik", "output", imgx::EncodePNG(sourceOf(64, 48)));
  }
  static FakeComfy::Outcome Both() {
    FakeComfy::Outcome o;
    // Node 5 names the mask and node 6 the source. The source's type is empty, and it must still
    // be fetched.
    o.outputs = R"({"5":{"images":[{"filename":"masque.png","subfolder":"gavrik","type":"output"}]},
                    "6":{"images":[{"filename":"source.png","subfolder":"gavrik","type":""}]}})";
    return o;
  }
};

TEST(RunBgRemoval, GraphAndCutout) {
  BgFake b;
  b.fake.PushOutcome(BgFake::Both());
  ProgressLog log;
  // The input has the same content as the source file the fake returns, so the cut-out fits the
  // picture sent.
  const std::string input = imgx::EncodePNG(sourceOf(64, 48));
  auto r = RunBgRemoval(Context(), b.fake.Url(), "BiRefNet-general", input, log.Callback());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->width, 20 + 2);   // margin ⌊64 ÷ 50⌋ = 1 on each side
  EXPECT_EQ(r->height, 20 + 2);
  auto png = imgx::Decode(r->png);
  ASSERT_THAT(png, IsOk());
  // Row 0 is margin and therefore transparent; the subject starts at pixel (1, 1), whose alpha is
  // byte 4 + 3 of row 1.
  EXPECT_EQ(png->Row(0)[3], 0);
  EXPECT_EQ(png->Row(1)[4 + 3], 255);

  const auto uploads = b.fake.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads.begin()->first, gw::testing::MatchesPattern("gavrik_bg_[0-9]+\\.png"));
  // The input goes up byte for byte, without being encoded again.
  EXPECT_EQ(uploads.begin()->second, input);

  const Json g = Graphs(b.fake).at(0);
  EXPECT_EQ(g.size(), 6u);
  // The graph must name the file just uploaded, whose number differs between runs.
  EXPECT_EQ(g["1"]["inputs"]["image"], uploads.begin()->first);
  EXPECT_EQ(g["2"], Json::parse(R"({"class_type":"LoadBackgroundRemovalModel","inputs":{"bg_removal_name":"BiRefNet-general"}})"));
  EXPECT_EQ(g["3"]["inputs"], Json::parse(R"({"image":["1",0],"bg_removal_model":["2",0]})"));
  EXPECT_EQ(g["4"], Json::parse(R"({"class_type":"MaskToImage","inputs":{"mask":["3",0]}})"));
  EXPECT_EQ(g["5"]["inputs"], Json::parse(R"({"filename_prefix":"gavrik/detourage_masque","images":["4",0]})"));
  // The source is saved from the load node, so mask and picture come from the same reading of the
  // input.
  EXPECT_EQ(g["6"]["inputs"], Json::parse(R"({"filename_prefix":"gavrik/detourage_source","images":["1",0]})"));

  EXPECT_THAT(log.Get(), ElementsAre(Pair(5, "upload"), Pair(15, "cutout"), Pair(90, "upload")));
}

TEST(RunBgRemoval, Failures) {
  struct Case {
    const char* name;
    FakeComfy::Outcome outcome;
    const char* want;
  };
  FakeComfy::Outcome unreadable = BgFake::Both();
  // The mask now points at a file that is no picture, while the source stays good.
  unreadable.outputs = R"({"5":{"images":[{"filename":"junk.webp"}]},"6":{"images":[{"filename":"source.png","subfolder":"gavrik"}]}})";
  FakeComfy::Outcome mask_only = BgFake::Both();
  // Node 6 is missing from the outputs, so there is a mask but nothing to cut.
  mask_only.outputs = R"({"5":{"images":[{"filename":"masque.png","subfolder":"gavrik"}]}})";
  const Case cases[] = {
      {"model missing", Failed("model not found"), "ComfyUI : KSampler : model not found"},
      {"unreadable mask", unreadable, "images illisibles de ComfyUI"},
      {"source missing", mask_only, "ComfyUI : aucun fichier produit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BgFake b;
    b.fake.AddFile("junk.webp", "", "output", "RIFF\x10\0\0\0WEBPVP8 ");
    b.fake.PushOutcome(c.outcome);
    // The input "img" is no picture, yet each case fails only at its own later step: RunBgRemoval
    // leaves the reading of the input to ComfyUI.
    auto r = RunBgRemoval(Context(), b.fake.Url(), "m", "img", nullptr);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    EXPECT_TRUE(Retryable(r.error()));
  }
}

TEST(RunBgRemovalJob, FailureTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lent;
    bool fetch_fails;
    int upload_fail_at;
    const char* want;
  };
  const Case cases[] = {
      {"no model lent", {}, false, 0, "aucun modèle de détourage prêté"},
      {"input fetch fails", {"m"}, true, 0, "image d'entrée : fichier d'entrée trop lourd"},
      {"upload fails", {"m"}, false, 1, "envoi au site refusé : HTTP 500 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BgFake b;
    b.fake.PushOutcome(BgFake::Both());
    FakeUploads uploads;
    uploads.fail_at = c.upload_fail_at;
    const FetchFn fetch = [&](const Context&, const std::string&) -> Result<std::string> {
      // The error's kind is TooLarge, but the job reports it as a Job error with a prefix that
      // says which step failed.
      if (c.fetch_fails) return Error("fichier d'entrée trop lourd", ErrorKind::TooLarge);
      return imgx::EncodePNG(sourceOf(64, 48));
    };
    auto r = RunBgRemovalJob(Context(), b.fake.Url(), c.lent, {"/api/worker/files/1", ""}, fetch,
                             uploads.Callback(), nullptr);
    ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.want));
    // Even the fetch that was too large may be retried, unlike the pictures refused by cutout.
    EXPECT_TRUE(Retryable(r.error()));
  }
}

TEST(RunBgRemovalJob, UploadsTransparentPng) {
  BgFake b;
  b.fake.PushOutcome(BgFake::Both());
  FakeUploads uploads;
  ProgressLog log;
  std::string fetched_path;
  const FetchFn fetch = [&](const Context&, const std::string& path) -> Result<std::string> {
    fetched_path = path;
    return imgx::EncodePNG(sourceOf(64, 48));
  };
  // Two models are lent; the metadata below shows that the first one is used.
  auto r = RunBgRemovalJob(Context(), b.fake.Url(), {"BiRefNet_HR", "other"}, {"/api/worker/files/7", "x"}, fetch,
                           uploads.Callback(), log.Callback());
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(*r, ElementsAre(101));
  EXPECT_EQ(fetched_path, "/api/worker/files/7");
  ASSERT_EQ(uploads.files.size(), 1u);
  const ResultFile& f = uploads.files[0];
  EXPECT_EQ(f.content_type, "image/png");
  EXPECT_EQ(f.thumb_type, "image/png");
  EXPECT_EQ(Json::parse(json::Dump(f.meta)), Json::parse(R"({"model":"BiRefNet_HR"})"));
  auto png = imgx::Decode(f.data);
  ASSERT_THAT(png, IsOk());
  EXPECT_EQ(png->width, 22);
  // The job puts the download in front of the steps that RunBgRemoval reports itself.
  EXPECT_THAT(log.Get().front(), Pair(0, "download"));
}

TEST(RunBgRemovalJob, CancelledDuringGraph) {
  BgFake b;
  // The prompt stays in the running state, so only the cancel can end the job.
  b.fake.PushOutcome({.status_str = "running"});
  Context ctx = Context().WithCancel();
  // Destroyed before ctx and b, which it uses, because it is declared after them; the destructor
  // waits for the thread.
  std::jthread canceller([&] {
    // Once the client asked for its prompt's history it knows the id it
    // must withdraw.
    b.fake.WaitHistoryPolls(1, 10s);
    ctx.Cancel();
  });
  FakeUploads uploads;
  const FetchFn fetch = [](const Context&, const std::string&) -> Result<std::string> { return std::string("img"); };
  auto r = RunBgRemovalJob(ctx, b.fake.Url(), {"m"}, {"/api/worker/files/1", ""}, fetch, uploads.Callback(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::Cancelled));
  EXPECT_FALSE(Retryable(r.error()));
  EXPECT_THAT(b.fake.DeletedPrompts(), ElementsAre("prompt-0001"));
  EXPECT_EQ(b.fake.Interrupts(), 1);
  // A cancelled job must not leave a result on the site.
  EXPECT_TRUE(uploads.files.empty());
}

}  // namespace
}  // namespace gw::jobs
