// Releases for the update tests: signed with the key pair that the test
// build made for itself (never with the release signer's key), published on
// the site fake.
#pragma once

#include <string>

#include "support/fake_site.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace gw::testing {

//! The private key (PEM file) of the release key this build trusts; empty
//! when the build trusts the shipped key instead (GW_RELEASE_TEST_KEY off).
std::string TestReleaseKeyFile();

//! Skips the current test when the build cannot sign releases it trusts.
#define GW_REQUIRE_TEST_RELEASE_KEY()                                                 \
  do {                                                                                \
    if (::gw::testing::TestReleaseKeyFile().empty())                                  \
      GTEST_SKIP() << "built without a test release key (GW_RELEASE_TEST_KEY=OFF)";   \
  } while (false)

//! Signs `bytes` as the file `name` of release `version` for `kind`, served
//! at `url`, with the test key (through the release tool's library).
update::File SignRelease(const TempDir& dir, const std::string& version, const std::string& kind,
                         const std::string& name, const std::string& bytes, const std::string& url);

//! Serves `manifest` at the manifest's address of `site`.
void PublishManifest(FakeSite& site, const update::Manifest& manifest);

//! The address of a release file served by `site`.
std::string ReleaseUrl(const FakeSite& site, const std::string& name);

//! Serves `bytes` as release file `name` of `site`.
void PublishFile(FakeSite& site, const std::string& name, std::string bytes);

}  // namespace gw::testing
