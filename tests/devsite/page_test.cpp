// The development site's page in a real browser (Debian's chromium through
// tools/node/devsite-page.js), with a worker agent linked to the site: a text
// job submitted from the form shows its produced text once done, and a
// finished 3D job shows the model in its viewer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/agent.h"
#include "core/json.h"
#include "devsite.h"
#include "imgx/imgx.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace gw::devsite {
namespace {

using gw::testing::IsOk;
using gw::testing::TempDir;
using namespace std::chrono_literals;

// The viewer's clear colour (page/viewer.js).
constexpr std::uint8_t kBackground[3] = {0x1d, 0x23, 0x30};

TEST(DevSitePage, ShowsAFormJobsTextAndDrawsAFinished3DResult) {
  TempDir dir;
  Options o;
  o.folder = dir.File("site");
  o.page_dir = GW_DEVSITE_PAGE_DIR;
  o.three_dir = (std::filesystem::path(GW_NODE_TOOLS_DIR) / "node_modules" / "three").string();
  o.version = "0.15.1";
  o.approve_after = 0ms;
  o.pace.graph = 500ms;
  o.pace.token = 5ms;
  DevSite site(o);
  site.site().SetToken("tok");

  const std::string settings = dir.File("settings");
  ASSERT_THAT(platform::MakeDirs(settings), IsOk());
  const json::Json config = {{"lang", "en"},
                             {"server_url", site.SiteUrl()},
                             {"comfy_url", site.ComfyUrl()},
                             {"ollama_url", site.OllamaUrl()},
                             {"token", "tok"},
                             {"max_jobs", 2},
                             {"exposed", {{"text", true}, {"textures", true}, {"retexture", true}}},
                             {"ollama_models", {kTextModel}},
                             {"sdxl_models", {kSdxlModel}}};
  ASSERT_THAT(platform::WriteFile(platform::JoinPath(settings, "worker.json"), config.dump()), IsOk());
  platform::SetEnv("GAVRIK_WORKER_DIR", settings);
  agent::Options ao;
  ao.host_name = [] { return std::string("pc"); };
  auto worker = agent::Agent::New("0.15.1", ao);
  Context ctx;
  worker->Start(ctx);

  // The 3D job first, so that it is done by the time the browser looks.
  auto glb_job = site.Submit("retexture", site.Examples()["retexture"].dump(), "ana");
  ASSERT_THAT(glb_job, IsOk());

  auto out = platform::RunOutput(Context().WithTimeout(240s), "node",
                                 {(std::filesystem::path(GW_NODE_TOOLS_DIR) / "devsite-page.js").string(),
                                  site.PageUrl(), dir.path(), std::to_string(*glb_job)});
  worker.reset();
  platform::UnsetEnv("GAVRIK_WORKER_DIR");
  ASSERT_THAT(out, IsOk());
  auto report = json::Parse(*out);
  ASSERT_THAT(report, IsOk()) << *out;
  ASSERT_FALSE(report->contains("error")) << *out;

  // The text the page shows is the text the worker produced.
  const json::Json text_job = site.JobView((*report)["text_job"].get<std::int64_t>());
  EXPECT_EQ(text_job["capability"], "text");
  EXPECT_EQ(text_job["state"], "done");
  EXPECT_EQ((*report)["text_state"], "done");
  const std::string produced = text_job["text"];
  EXPECT_THAT(produced, ::testing::HasSubstr("Give three tips for painting a miniature figurine."));
  EXPECT_EQ((*report)["text_shown"], produced);

  // The viewer drew the model over its background.
  EXPECT_EQ((*report)["viewer_state"], "drawn");
  std::ifstream in((*report)["viewer_png"].get<std::string>(), std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto shot = imgx::Decode(png);
  ASSERT_THAT(shot, IsOk());
  const imgx::Image img = imgx::ToNRGBA(*shot);
  const std::uint8_t* corner = img.Row(2) + 4 * 2;
  EXPECT_EQ(std::vector<int>(corner, corner + 3),
            std::vector<int>(std::begin(kBackground), std::end(kBackground)));  // the viewer's own background
  const std::uint8_t* centre = img.Row(img.height / 2) + 4 * (img.width / 2);
  int difference = 0;
  for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(centre[c] - kBackground[c]));
  EXPECT_GT(difference, 40) << "centre " << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
}

}  // namespace
}  // namespace gw::devsite
