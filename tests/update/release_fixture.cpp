#include "update/release_fixture.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/platform.h"
#include "release.h"

namespace gw::testing {

std::string TestReleaseKeyFile() { return GW_TEST_RELEASE_KEY; }

update::File SignRelease(const TempDir& dir, const std::string& version, const std::string& kind,
                         const std::string& name, const std::string& bytes, const std::string& url) {
  const std::string path = dir.File("to-sign-" + name);
  EXPECT_TRUE(platform::WriteFile(path, bytes, 0644).has_value());
  auto entry = release::Sign({TestReleaseKeyFile(), version, kind, path, url, name});
  EXPECT_TRUE(entry.has_value()) << entry.error().message();
  (void)platform::RemoveFile(path);
  return entry.value_or(update::File{});
}

void PublishManifest(FakeSite& site, const update::Manifest& manifest) {
  site.PutPublic(std::string(update::kManifestPath), json::Dump(update::Encode(manifest)), "application/json");
}

std::string ReleaseUrl(const FakeSite& site, const std::string& name) { return site.Url() + "/telechargements/" + name; }

void PublishFile(FakeSite& site, const std::string& name, std::string bytes) {
  site.PutPublic("/telechargements/" + name, std::move(bytes));
}

}  // namespace gw::testing
