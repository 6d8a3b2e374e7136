// Versions, the manifest, signatures, the verified download and the swap.
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "core/json.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "release.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "update/internal/internal.h"
#include "update/release_fixture.h"
#include "update/sha256.h"

namespace gw::update {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::ErrorIs;
using gw::testing::FakeSite;
using gw::testing::HttpResponse;
using gw::testing::IsOk;
using gw::testing::IsOkAndHolds;
using gw::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string sha256(std::string_view bytes) {
  Sha256 d;
  d.Add(bytes);
  return d.HexDigest();
}

std::string contents(const std::string& path) { return platform::ReadFile(path, 1 << 20).value_or("<missing>"); }

TEST(Versions, Parts) {
  const struct {
    const char* version;
    Parts want;
  } cases[] = {
      {"0.15.1", {0, 15, 1}},   {"v1.2", {1, 2, 0}},      {"1.2.3-beta", {1, 2, 3}}, {"1.2.3.4", {1, 2, 3}},
      {"10.2a.3", {10, 2, 3}},  {"x.y.z", {0, 0, 0}},     {"", {0, 0, 0}},           {"vv1", {0, 0, 0}},
      {"1..3", {1, 0, 3}},      {"-1.2", {0, 0, 0}},      {"2", {2, 0, 0}},          {"1.2.3-rc.4", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const Parts got = parts(c.version);
    EXPECT_EQ(got.major, c.want.major);
    EXPECT_EQ(got.minor, c.want.minor);
    EXPECT_EQ(got.patch, c.want.patch);
  }
}

TEST(Versions, Older) {
  const struct {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"0.15.1", "0.16.0", true},  {"0.15.1", "0.15.1", false}, {"0.16.0", "0.15.1", false},
      {"v1.2", "1.2.0", false},    {"1.2.0", "v1.2", false},    {"1.2.3-beta", "1.2.3", false},
      {"0.9.9", "0.10.0", true},   {"1.0.0", "0.99.99", false}, {"0.15.1", "0.15.2", true},
      {"0.15.1", "1", true},       {"dev", "0.0.1", true},      {"0.15.1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(Older(c.a, c.b), c.older);
  }
}

TEST(Release, KindTagAndSignedMessage) {
#if defined(_WIN32)
  EXPECT_EQ(Kind(), "windows-amd64-cli");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Kind(), "linux-amd64-cli");
#endif
  EXPECT_TRUE(Kind().ends_with("-cli"));
  EXPECT_EQ(kReleaseTag.size(), 15u);
  EXPECT_TRUE(kReleaseTag.ends_with("|"));
  // The digest is signed in lower case whatever case the manifest uses.
  EXPECT_EQ(SignedMessage("0.16.0", "windows-amd64-cli", "gavrik.exe", "ABCdef01"),
            std::string(kReleaseTag) + "0.16.0|windows-amd64-cli|gavrik.exe|abcdef01");
}

TEST(Release, BuiltInKeyIsThePublicHalfOfTheTestKey) {
  GW_REQUIRE_TEST_RELEASE_KEY();
  EXPECT_THAT(release::PublicKey(gw::testing::TestReleaseKeyFile()), IsOkAndHolds(std::string(ReleaseKey())));
  EXPECT_EQ(ReleaseKey().size(), 44u);
}

class Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_TEST_RELEASE_KEY();
    good_ = gw::testing::SignRelease(dir_, "0.16.0", std::string(Kind()), "gavrik-worker-cli", "new program",
                                     "http://127.0.0.1:1/x");
  }
  TempDir dir_;
  File good_;
};

TEST_F(Signed, Signatures) {
  const std::string kind(Kind());
  File other_digest = good_;
  other_digest.sha256 = sha256("another program");
  File other_name = good_;
  other_name.name = "gavrik-worker-cli-0.16.0";
  File upper = good_;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  File moved = good_;
  moved.url = "https://elsewhere.example/x";  // neither the address nor the size is signed
  moved.size = 12345;
  File garbage = good_;
  garbage.sig = "not base64!";
  File truncated = good_;
  truncated.sig = base64::Encode(base64::Decode(good_.sig).value().substr(0, 63));
  File unsigned_file = good_;
  unsigned_file.sig.clear();

  const std::string refused = "signature invalide : fichier refusé";
  const struct {
    const char* what;
    std::string version;
    std::string kind;
    File file;
    std::string error;  // empty: accepted
  } cases[] = {
      {"as signed", "0.16.0", kind, good_, ""},
      {"digest in upper case", "0.16.0", kind, upper, ""},
      {"other address and size", "0.16.0", kind, moved, ""},
      {"another digest", "0.16.0", kind, other_digest, refused},
      {"an older release offered as newer", "0.17.0", kind, good_, refused},
      {"another kind", "0.16.0", "darwin-arm64-cli", good_, refused},
      {"another name", "0.16.0", kind, other_name, refused},
      {"signature not base64", "0.16.0", kind, garbage, refused},
      {"signature cut short", "0.16.0", kind, truncated, refused},
      {"no signature", "0.16.0", kind, unsigned_file, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      EXPECT_THAT(VerifySignature(c.version, c.kind, c.file), IsOk());
    } else {
      EXPECT_THAT(VerifySignature(c.version, c.kind, c.file), ErrorHasMessage(c.error));
    }
  }
}

TEST_F(Signed, AKeyThatIsNotThirtyTwoBytesOfBase64IsRefused) {
  for (const char* key : {"", "not base64", "AAAA", "VvVm1e9JpQCE94ItRBTd0wc5oMiBHrbTtjy5adfC+AAAAA=="}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(internal::verifyWith(key, "0.16.0", Kind(), good_), ErrorHasMessage("clé publique invalide"));
  }
  // Another valid key refuses what the test key signed.
  EXPECT_THAT(internal::verifyWith("VvVm1e9JpQCE94ItRBTd0wc5oMiBHrbTtjy5adfC+AA=", "0.16.0", Kind(), good_),
              ErrorHasMessage("signature invalide : fichier refusé"));
}

TEST(Manifest, FetchReadsKeysInAnyCaseAndIgnoresOthers) {
  FakeSite site;
  site.PutPublic("/m.json", R"({"Latest":"0.16.0","published":"2025-01-02","extra":[1,2],
    "FILES":{"linux-amd64-cli":{"name":"g","URL":"http://x/g","sha256":"AB","size":7,"sig":"c2ln","more":true}}})");
  auto m = Fetch(Context(), site.Url() + "/m.json");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->latest, "0.16.0");
  EXPECT_EQ(m->min, "");
  EXPECT_EQ(m->published, "2025-01-02");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files.at("linux-amd64-cli"), (File{"g", "http://x/g", "AB", 7, "c2ln"}));
  // Written back, "min" is left out when empty.
  EXPECT_EQ(json::Dump(Encode(*m)).find("\"min\""), std::string::npos);
}

TEST(Manifest, FetchFailures) {
  FakeSite site;
  site.Script("GET", "/gone.json", {HttpResponse::Text("no", 404)});
  site.Script("GET", "/moved.json", {HttpResponse::Text("", 302)});
  site.PutPublic("/big.json", "{\"latest\":\"" + std::string(1 << 20, '9') + "\"}");
  site.PutPublic("/text.json", "<html>not json</html>");
  site.PutPublic("/typed.json", R"({"latest": 16, "files": {}})");
  EXPECT_THAT(Fetch(Context(), site.Url() + "/gone.json"), ErrorHasMessage("manifeste : HTTP 404"));
  EXPECT_THAT(Fetch(Context(), site.Url() + "/gone.json"), ErrorIs(ErrorKind::Http));
  EXPECT_THAT(Fetch(Context(), site.Url() + "/big.json"), ErrorIs(ErrorKind::TooLarge));
  EXPECT_THAT(Fetch(Context(), site.Url() + "/text.json"), ErrorHasMessage(StartsWith("manifeste : ")));
  EXPECT_THAT(Fetch(Context(), site.Url() + "/typed.json"), ErrorHasMessage(StartsWith("manifeste : ")));
  EXPECT_THAT(Fetch(Context(), "http://127.0.0.1:1/versions.json"), ErrorHasMessage(HasSubstr("onnect")));
}

class DownloadTest : public Signed {
 protected:
  void SetUp() override {
    Signed::SetUp();
    if (IsSkipped()) return;
    exe_ = dir_.File("gavrik-worker-cli");
    ASSERT_THAT(platform::WriteFile(exe_, "old program", 0755), IsOk());
    release_ = gw::testing::SignRelease(dir_, "0.16.0", std::string(Kind()), "gavrik-worker-cli", kNew,
                                        gw::testing::ReleaseUrl(site_, "gavrik-worker-cli"));
  }
  Result<std::string> download(const File& f) { return Download(Context(), "0.16.0", Kind(), exe_, f); }

  static constexpr const char* kNew = "the new program, version 0.16.0";
  FakeSite site_;
  std::string exe_;
  File release_;
};

TEST_F(DownloadTest, WritesTheVerifiedFileBesideTheProgram) {
  File upper = release_;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  gw::testing::PublishFile(site_, "gavrik-worker-cli", kNew);
  // A ".new" left by an interrupted attempt is replaced, not appended to.
  ASSERT_THAT(platform::WriteFile(exe_ + ".new", "stale bytes of an earlier attempt, longer than the file"), IsOk());
  ASSERT_THAT(download(upper), IsOkAndHolds(exe_ + ".new"));
  EXPECT_EQ(contents(exe_ + ".new"), kNew);
  EXPECT_EQ(contents(exe_), "old program");
#ifndef _WIN32
  const auto perms = std::filesystem::status(exe_ + ".new").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
#endif
}

TEST_F(DownloadTest, NothingIsFetchedBeforeTheSignatureAndTheSizeCheckOut) {
  gw::testing::PublishFile(site_, "gavrik-worker-cli", kNew);
  File forged = release_;
  forged.sha256 = sha256("malware");
  File empty = release_;
  empty.size = 0;
  File huge = release_;
  huge.size = kMaxFileSize + 1;
  File negative = release_;
  negative.size = -1;
  const struct {
    const char* what;
    File file;
    const char* error;
  } cases[] = {
      {"forged digest", forged, "signature invalide : fichier refusé"},
      {"size 0", empty, "taille annoncée invalide"},
      {"size over 200 MiB", huge, "taille annoncée invalide"},
      {"negative size", negative, "taille annoncée invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(download(c.file), ErrorHasMessage(c.error));
  }
  EXPECT_TRUE(site_.Requests("/telechargements/gavrik-worker-cli").empty());
  File largest = release_;
  largest.size = kMaxFileSize;  // the bound itself is accepted; the size then differs
  EXPECT_THAT(download(largest), ErrorHasMessage("taille reçue 31, attendue 209715200"));
  EXPECT_FALSE(platform::Exists(exe_ + ".new"));
}

TEST_F(DownloadTest, ReadsAtMostOneBytePastTheAnnouncedSize) {
  // The server sends far more than announced, without announcing a length.
  HttpResponse flood;
  flood.chunks = {std::string(kNew), std::string(1 << 20, 'x'), std::string(1 << 20, 'y')};
  site_.Script("GET", "/telechargements/gavrik-worker-cli", {flood});
  EXPECT_THAT(download(release_), ErrorHasMessage("taille reçue 32, attendue 31"));
  EXPECT_FALSE(platform::Exists(exe_ + ".new"));
}

TEST_F(DownloadTest, DiskFaultsLeaveNothingBehind) {
  gw::testing::PublishFile(site_, "gavrik-worker-cli", kNew);
  using internal::FileOp;
  const struct {
    const char* what;
    FileOp op;
  } cases[] = {{"folder refuses the file", FileOp::Create}, {"disk refuses the write", FileOp::Write}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    internal::ScopedFaults faults([&](FileOp op, const std::string& path) -> Result<void> {
      if (op == c.op && path == exe_ + ".new") return Error("write " + path + ": no space left on device");
      return Ok();
    });
    EXPECT_THAT(download(release_), ErrorHasMessage(HasSubstr("no space left on device")));
    EXPECT_FALSE(platform::Exists(exe_ + ".new"));
    EXPECT_EQ(contents(exe_), "old program");
  }
}

TEST(Swap, ReplaceAndRollback) {
  TempDir dir;
  const std::string exe = dir.File("gavrik-worker-cli");
  ASSERT_THAT(platform::WriteFile(exe, "v1", 0755), IsOk());
  ASSERT_THAT(platform::WriteFile(exe + ".old", "stale"), IsOk());
  ASSERT_THAT(platform::WriteFile(exe + ".new", "v2", 0755), IsOk());
  ASSERT_THAT(Replace(exe, exe + ".new"), IsOkAndHolds(exe + ".old"));
  EXPECT_EQ(contents(exe), "v2");
  EXPECT_EQ(contents(exe + ".old"), "v1");
  EXPECT_FALSE(platform::Exists(exe + ".new"));

  ASSERT_THAT(platform::WriteFile(exe + ".failed", "stale failure"), IsOk());
  ASSERT_THAT(Rollback(exe, exe + ".old"), IsOk());
  EXPECT_EQ(contents(exe), "v1");
  EXPECT_EQ(contents(exe + ".failed"), "v2");
  EXPECT_FALSE(platform::Exists(exe + ".old"));
}

TEST(Swap, AFailedStepKeepsAProgramInPlace) {
  using internal::FileOp;
  TempDir dir;
  const std::string exe = dir.File("gavrik-worker-cli");
  const auto reset = [&] {
    for (const char* suffix : {"", ".new", ".old", ".failed"}) (void)platform::RemoveFile(exe + suffix);
    ASSERT_THAT(platform::WriteFile(exe, "v1", 0755), IsOk());
    ASSERT_THAT(platform::WriteFile(exe + ".new", "v2", 0755), IsOk());
  };
  const auto refuse = [](std::string path) {
    return [path](FileOp op, const std::string& p) -> Result<void> {
      if (op == FileOp::Rename && p == path) return Error("rename " + p + ": permission denied");
      return Ok();
    };
  };
  // The program itself cannot be moved (a read-only folder).
  reset();
  {
    internal::ScopedFaults faults(refuse(exe));
    EXPECT_THAT(Replace(exe, exe + ".new"), ErrorHasMessage(HasSubstr("permission denied")));
  }
  EXPECT_EQ(contents(exe), "v1");
  // The new file cannot be moved in: the program goes back.
  reset();
  {
    internal::ScopedFaults faults(refuse(exe + ".new"));
    EXPECT_THAT(Replace(exe, exe + ".new"), ErrorHasMessage(HasSubstr("permission denied")));
  }
  EXPECT_EQ(contents(exe), "v1");
  EXPECT_FALSE(platform::Exists(exe + ".old"));
  // A rollback whose old program cannot come back keeps the new one.
  reset();
  ASSERT_THAT(Replace(exe, exe + ".new"), IsOk());
  {
    internal::ScopedFaults faults(refuse(exe + ".old"));
    EXPECT_THAT(Rollback(exe, exe + ".old"), ErrorHasMessage(HasSubstr("permission denied")));
  }
  EXPECT_EQ(contents(exe), "v2");
  EXPECT_EQ(contents(exe + ".old"), "v1");
}

TEST(Swap, ExecutableIsTheRunningProgramWithLinksResolved) {
  auto exe = Executable();
  ASSERT_THAT(exe, IsOk());
  EXPECT_TRUE(platform::Exists(*exe));
  EXPECT_EQ(platform::RealPath(*exe).value_or(""), *exe);
  TempDir dir;
  const std::string target = dir.File("target");
  ASSERT_THAT(platform::WriteFile(target, "x"), IsOk());
  std::error_code ec;
  std::filesystem::create_symlink(target, dir.File("link"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_THAT(platform::RealPath(dir.File("link")), IsOkAndHolds(platform::RealPath(target).value()));
}

}  // namespace
}  // namespace gw::update
