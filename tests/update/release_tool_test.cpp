// The release signing tool: key generation, signing, and the program the
// site's release step runs.
#include "release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "platform/child.h"
#include "platform/platform.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "update/internal/internal.h"
#include "update/sha256.h"
#include "support/built_programs.h"

namespace gw::release {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct ToolRun {
  int code = -1;
  std::string output;  // standard output and error together
};

ToolRun runTool(const TempDir& dir, const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.output_file = dir.File("tool-output");
  options.unset_env = {"GAVRIK_RELEASE_KEY"};
  ToolRun r;
  auto child = platform::Child::Start(gw::testing::ReleaseToolPath(), args, options);
  if (!child.has_value()) return r;
  r.code = (*child)->Wait(Context().WithTimeout(30s)).value_or(-1);
  r.output = platform::ReadFile(options.output_file, 1 << 20).value_or("");
  return r;
}

TEST(ReleaseTool, KeysAreMadeOnceAndKeptPrivate) {
  TempDir dir;
  const std::string key = dir.File("signer.pem");
  auto pub = GenerateKey(key);
  ASSERT_THAT(pub, IsOk());
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_THAT(PublicKey(key), gw::testing::IsOkAndHolds(*pub));
  const std::string pem = platform::ReadFile(key, 4096).value_or("");
  EXPECT_THAT(pem, HasSubstr("-----BEGIN PRIVATE KEY-----"));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // An existing key is never overwritten.
  EXPECT_THAT(GenerateKey(key), ErrorHasMessage(HasSubstr(key)));
  EXPECT_EQ(platform::ReadFile(key, 4096).value_or(""), pem);
  ASSERT_THAT(platform::WriteFile(dir.File("junk.pem"), "not a key"), IsOk());
  EXPECT_THAT(PublicKey(dir.File("junk.pem")), ErrorHasMessage(HasSubstr("not a PEM private key")));
}

TEST(ReleaseTool, SignsWhatTheProgramVerifies) {
  TempDir dir;
  const std::string key = dir.File("signer.pem");
  const std::string pub = GenerateKey(key).value();
  ASSERT_THAT(platform::WriteFile(dir.File("build.exe"), "program bytes"), IsOk());
  auto entry = Sign({key, "0.16.0", "windows-amd64-cli", dir.File("build.exe"), "https://site/dl/build.exe", ""});
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->name, "build.exe");
  EXPECT_EQ(entry->url, "https://site/dl/build.exe");
  EXPECT_EQ(entry->size, 13);
  update::Sha256 digest;
  digest.Add("program bytes");
  EXPECT_EQ(entry->sha256, digest.HexDigest());
  EXPECT_THAT(update::internal::verifyWith(pub, "0.16.0", "windows-amd64-cli", *entry), IsOk());
  EXPECT_THAT(update::internal::verifyWith(pub, "0.16.1", "windows-amd64-cli", *entry),
              ErrorHasMessage("signature invalide : fichier refusé"));

  auto renamed = Sign({key, "0.16.0", "windows-amd64-cli", dir.File("build.exe"), "u", "gavrik-worker-cli.exe"});
  ASSERT_THAT(renamed, IsOk());
  EXPECT_EQ(renamed->name, "gavrik-worker-cli.exe");
  ASSERT_THAT(platform::WriteFile(dir.File("empty"), ""), IsOk());
  EXPECT_THAT(Sign({key, "0.16.0", "k", dir.File("empty"), "u", ""}), ErrorHasMessage(HasSubstr("empty file")));
}

TEST(ReleaseTool, TheProgramPrintsTheManifestEntry) {
  TempDir dir;
  const std::string key = dir.File("signer.pem");
  ToolRun keygen = runTool(dir, {"keygen", key});
  ASSERT_EQ(keygen.code, 0) << keygen.output;
  const std::string pub = keygen.output.substr(0, 44);
  EXPECT_EQ(runTool(dir, {"keygen", key}).code, 1);
  EXPECT_EQ(runTool(dir, {"public-key", key}).output, pub + "\n");

  ASSERT_THAT(platform::WriteFile(dir.File("gavrik-worker-cli"), "release"), IsOk());
  ToolRun sign = runTool(dir, {"sign", "--key", key, "--version", "0.16.0", "--kind", "linux-amd64-cli", "--url",
                           "https://site/telechargements/gavrik-worker-cli", dir.File("gavrik-worker-cli")});
  ASSERT_EQ(sign.code, 0) << sign.output;
  // The key is not the one this build trusts: the tool warns on its error
  // output, beside the entry.
  EXPECT_THAT(sign.output, HasSubstr("is not the release key this build trusts"));
  const auto open = sign.output.find('{');
  const auto close = sign.output.rfind('}');
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << sign.output;
  auto parsed = json::Parse(sign.output.substr(open, close - open + 1));
  ASSERT_THAT(parsed, IsOk());
  update::File entry;
  ASSERT_THAT(update::Decode(*parsed, entry), IsOk());
  EXPECT_EQ(entry.name, "gavrik-worker-cli");
  EXPECT_EQ(entry.size, 7);
  EXPECT_THAT(update::internal::verifyWith(pub, "0.16.0", "linux-amd64-cli", entry), IsOk());
  // Keys in the documented order.
  const std::string& out = sign.output;
  EXPECT_TRUE(out.find("\"name\"") < out.find("\"url\"") && out.find("\"url\"") < out.find("\"sha256\"") &&
              out.find("\"sha256\"") < out.find("\"size\"") && out.find("\"size\"") < out.find("\"sig\""));

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"sign", "--key", key, dir.File("gavrik-worker-cli")}, {"sign", "--version"}, {"frobnicate"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_EQ(runTool(dir, bad).code, 2);
  }
}

}  // namespace
}  // namespace gw::release
