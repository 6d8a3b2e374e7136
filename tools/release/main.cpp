// gavrik-release: makes the release signer's key and signs release files.
//
//   gavrik-release keygen KEY.pem
//   gavrik-release public-key [KEY.pem]
//   gavrik-release sign [--key KEY.pem] --version V --kind KIND --url URL [--name NAME] FILE
//
// The key file may also be named by GAVRIK_RELEASE_KEY. `sign` prints the
// manifest entry of FILE as one JSON object: name, url, sha256, size, sig.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"
#include "release.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  gavrik-release keygen KEY.pem\n"
    "  gavrik-release public-key [KEY.pem]\n"
    "  gavrik-release sign [--key KEY.pem] --version V --kind KIND --url URL [--name NAME] FILE\n"
    "The key file may also be named by GAVRIK_RELEASE_KEY.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const gw::Error& e) {
  std::fprintf(stderr, "gavrik-release: %s\n", e.message().c_str());
  return 1;
}

std::string keyFromEnv() { return gw::platform::GetEnv("GAVRIK_RELEASE_KEY").value_or(""); }

// Signing with a key the program does not trust gives releases that every
// client refuses: say so before they are published.
void warnIfUntrusted(const std::string& public_key) {
  if (public_key != gw::update::ReleaseKey()) {
    std::fprintf(stderr,
                 "gavrik-release: warning: this key (%s) is not the release key this build trusts (%s)\n",
                 public_key.c_str(), std::string(gw::update::ReleaseKey()).c_str());
  }
}

int sign(const std::vector<std::string>& args) {
  gw::release::SignRequest req;
  req.key_path = keyFromEnv();
  std::vector<std::string> rest;
  const std::map<std::string, std::string*> options = {{"--key", &req.key_path},   {"--version", &req.version},
                                                       {"--kind", &req.kind},      {"--url", &req.url},
                                                       {"--name", &req.name}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto it = options.find(args[i]);
    if (it == options.end()) {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    *it->second = args[++i];
  }
  if (rest.size() != 1 || req.key_path.empty() || req.version.empty() || req.kind.empty() || req.url.empty()) {
    return usage();
  }
  req.file_path = rest[0];
  auto entry = gw::release::Sign(req);
  if (!entry.has_value()) return fail(entry.error());
  if (auto pub = gw::release::PublicKey(req.key_path); pub.has_value()) warnIfUntrusted(*pub);
  std::printf("%s\n", gw::json::Dump(gw::update::Encode(*entry), 2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 paths in and out, and the same bytes printed on every system.
  gw::platform::SetupConsole();
  const std::vector<std::string> args = gw::platform::CommandLineArgs(argc, argv);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "keygen" && args.size() == 2) {
    auto pub = gw::release::GenerateKey(args[1]);
    if (!pub.has_value()) return fail(pub.error());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (cmd == "public-key" && args.size() <= 2) {
    const std::string path = args.size() == 2 ? args[1] : keyFromEnv();
    if (path.empty()) return usage();
    auto pub = gw::release::PublicKey(path);
    if (!pub.has_value()) return fail(pub.error());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (cmd == "sign") return sign({args.begin() + 1, args.end()});
  return usage();
}
