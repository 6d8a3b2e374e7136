// File-producing jobs through the agent, the hub and site fakes and the
// ComfyUI fake: inputs fetched from the site, results uploaded to it.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "core/json.h"
#include "imgx/imgx.h"
#include "platform/platform.h"
#include "online_agent.h"
#include "support/fake_comfy.h"
#include "support/fake_comfy_jobs.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::agent {
namespace {

using gw::testing::FakeComfy;
using gw::testing::FakeSite;
using gw::testing::IsOk;
using namespace std::chrono_literals;

// Each test starts with a worker that is already online and has a fixed detection result, so what
// it can run does not depend on the machine. The tests then fill the ComfyUI fake and the site
// fake before they send a job, because the agent may fetch and run as soon as the job arrives.
class FileJobs : public OnlineAgent {
 protected:
  void SetUp() override {
    StartOnline(R"("exposed": {"bg_removal": true, "textures": true, "audio": true},)"
                R"( "sdxl_models": ["sdxl_base.safetensors"])",
                [] {
                  detect::Report r;
                  r.capabilities = {Available("textures", {"sdxl_base.safetensors"}),
                                    Available("bg_removal", {"BiRefNet"}),
                                    Available("audio", {"stable_audio_small_sfx.safetensors"})};
                  r.comfy.choices["CLIPLoader.clip_name"] = {"t5gemma_b.safetensors"};
                  return r;
                });
  }
};

TEST_F(FileJobs, BackgroundRemovalUploadsACroppedTransparentPng) {
  // The subject is a 20 × 20 square of a 64 × 48 photo.
  const auto mask = gw::testing::comfyjobs::Picture(64, 48, [](int x, int y) {
    // The bounds are half-open: x runs from 20 to 39 and y from 10 to 29, which gives 20 pixels
    // each way.
    const std::uint8_t v = (x >= 20 && x < 40 && y >= 10 && y < 30) ? 255 : 0;
    // The mask lies in the brightness. Alpha stays at 255 throughout, so any transparency in the
    // result must come from the agent.
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  });
  const std::string photo = gw::testing::comfyjobs::SolidPng(64, 48, 200, 30, 30);
  comfy_.AddFile("masque.png", "gavrik", "output", imgx::EncodePNG(mask));
  comfy_.AddFile("source.png", "gavrik", "output", photo);
  FakeComfy::Outcome both;
  // One graph returns two pictures under separate node ids. Name, subfolder and type must match
  // the AddFile calls above, since they identify the file to download.
  both.outputs = R"({"5":{"images":[{"filename":"masque.png","subfolder":"gavrik","type":"output"}]},
                     "6":{"images":[{"filename":"source.png","subfolder":"gavrik","type":"output"}]}})";
  comfy_.PushOutcome(both);
  site_.PutFile("/api/worker/files/7", photo);

  ASSERT_TRUE(site_.SendJob({21, "bg_removal", R"({"input":"/api/worker/files/7","name":"photo"})", "bob"}));
  auto done = site_.WaitMessage("done", 20s);
  // If no done message came, the failure text is printed instead. Its wait can be short because
  // the long one has already passed.
  ASSERT_TRUE(done.has_value()) << (site_.WaitMessage("failed", 10ms) ? site_.WaitMessage("failed", 10ms)->text : "");
  protocol::Done d;
  ASSERT_THAT(protocol::DecodeData(done->envelope.data, d), IsOk());
  const auto uploads = site_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].job_id, 21);
  EXPECT_EQ(d.text, R"({"files":[)" + std::to_string(uploads[0].file_id) + "]}");
  std::map<std::string, std::string> parts;
  for (const auto& p : uploads[0].parts) parts[p.name] = p.data;
  // Checked before the lookups below, because operator[] on a map would quietly add an empty part
  // for a missing name.
  ASSERT_TRUE(parts.contains("file") && parts.contains("thumb") && parts.contains("meta"));
  auto png = imgx::Decode(parts["file"]);
  ASSERT_THAT(png, IsOk());
  EXPECT_EQ(png->width, 22);  // the square plus a one-pixel margin on each side
  // Byte 3 of the first row is the alpha of the top left pixel, which lies in the margin and so
  // must be fully transparent.
  EXPECT_EQ(png->Row(0)[3], 0);
  EXPECT_NE(parts["meta"].find("BiRefNet"), std::string::npos);
  // The job names no model, so the history shows the name of the picture in that field.
  EXPECT_EQ(LoadHistory().front().model, "photo");
}

// Returns one map per upload, from part name to content, in the order the site lists the uploads.
// If a name occurred twice in one upload, the last part would win.
std::vector<std::map<std::string, std::string>> uploadedParts(const FakeSite& site) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& u : site.Uploads()) {
    std::map<std::string, std::string> parts;
    for (const auto& p : u.parts) parts[p.name] = p.data;
    out.push_back(std::move(parts));
  }
  return out;
}

TEST_F(FileJobs, TexturesUploadJpegsWithThumbnailsAndMetaInOrder) {
  comfy_.AddFile("tex.png", "gavrik", "output", gw::testing::comfyjobs::SolidPng(512, 512, 90, 120, 30));
  // Base and detail graph for each of the two images.
  for (int i = 0; i < 4; ++i) comfy_.PushOutcome(gw::testing::comfyjobs::Produced("9", "tex.png"));
  ASSERT_TRUE(site_.SendJob({24, "textures",
                             R"({"model":"sdxl_base.safetensors","prompt":"moss","kind":"free","size":512,"count":2,"seed":5})",
                             "bob"}));
  auto done = site_.WaitMessage("done", 60s);
  ASSERT_TRUE(done.has_value()) << (site_.WaitMessage("failed", 10ms) ? site_.WaitMessage("failed", 10ms)->text : "");
  const auto uploads = site_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  protocol::Done d;
  ASSERT_THAT(protocol::DecodeData(done->envelope.data, d), IsOk());
  // The ids must follow the upload order, so the first id belongs to the image made with the first
  // seed.
  EXPECT_EQ(d.text, R"({"files":[)" + std::to_string(uploads[0].file_id) + "," + std::to_string(uploads[1].file_id) + "]}");
  const auto parts = uploadedParts(site_);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    // These three bytes open a JPEG. ComfyUI delivered a PNG, so finding them shows that the agent
    // encoded the picture again.
    EXPECT_TRUE(parts[i].at("file").starts_with("\xFF\xD8\xFF"));
    EXPECT_TRUE(parts[i].at("thumb").starts_with("\xFF\xD8\xFF"));
    auto meta = json::Parse(parts[i].at("meta"));
    ASSERT_THAT(meta, IsOk());
    // The seeds are 7919 apart: the first image has 5 and the second 5 + 7919 = 7924.
    EXPECT_EQ((*meta)["seed"], 5 + 7919 * static_cast<int>(i));
  }
  EXPECT_EQ(LoadHistory().front().model, "sdxl_base.safetensors");
}

TEST_F(FileJobs, AudioUploadsItsMp3) {
  // The content is filler, not real sound, so the equality check below shows that the bytes pass
  // through unchanged.
  comfy_.AddFile("son_00001_.mp3", "gavrik", "output", std::string(3000, 'm'));
  FakeComfy::Outcome o;
  o.outputs = R"({"8":{"audio":[{"filename":"son_00001_.mp3","subfolder":"gavrik","type":"output"}]}})";
  comfy_.PushOutcome(o);
  ASSERT_TRUE(site_.SendJob({25, "audio", R"({"prompt":"rain","kind":"sfx","seconds":3,"seed":9})", ""}));
  ASSERT_TRUE(site_.WaitMessage("done", 30s).has_value())
      << (site_.WaitMessage("failed", 10ms) ? site_.WaitMessage("failed", 10ms)->text : "");
  const auto parts = uploadedParts(site_);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].at("file"), std::string(3000, 'm'));
  EXPECT_FALSE(parts[0].contains("thumb"));
  EXPECT_NE(parts[0].at("meta").find("\"seed\":9"), std::string::npos);
  // The media type is looked up in the raw request body, where the multipart headers still stand.
  const std::string request = site_.Uploads()[0].request.body;
  EXPECT_NE(request.find("audio/mpeg"), std::string::npos);
}

TEST_F(FileJobs, InputOutsideTheSiteIsRefusedWithoutRetry) {
  ASSERT_TRUE(site_.SendJob({22, "bg_removal", R"({"input":"http://elsewhere/x.png","name":"x"})", ""}));
  auto failed = site_.WaitMessage("failed", 20s);
  ASSERT_TRUE(failed.has_value());
  protocol::Failed f;
  ASSERT_THAT(protocol::DecodeData(failed->envelope.data, f), IsOk());
  EXPECT_EQ(f.error, "adresse d'entrée invalide");
  // A bad address belongs to the job itself, so trying it again could not help.
  EXPECT_FALSE(f.retry);
  EXPECT_TRUE(site_.Uploads().empty());
}

TEST_F(FileJobs, CancellationDuringAGraphDeletesAndInterruptsIt) {
  FakeComfy::Outcome running;
  // The graph stays in this state and never finishes, so the cancellation is sure to arrive while
  // it runs.
  running.status_str = "running";
  comfy_.PushOutcome(running);
  site_.PutFile("/api/worker/files/8", gw::testing::comfyjobs::SolidPng(16, 16, 1, 2, 3));
  ASSERT_TRUE(site_.SendJob({23, "bg_removal", R"({"input":"/api/worker/files/8","name":"x"})", ""}));
  ASSERT_TRUE(CancelOnceTheGraphRuns(23));
  EXPECT_EQ(comfy_.Interrupts(), 1);
  EXPECT_EQ(comfy_.DeletedPrompts().size(), 1u);
  // A cancelled job ends without a closing message. The first wait leaves time for a late one, so
  // the second can be short.
  EXPECT_FALSE(site_.WaitMessage("failed", 200ms).has_value());
  EXPECT_FALSE(site_.WaitMessage("done", 10ms).has_value());
}

}  // namespace
}  // namespace gw::agent
