// libFuzzer target for the release manifest.
//
// The input is the body of versions.json. It is read as Fetch reads it; a
// manifest that reads must come back unchanged from its own encoding, its
// versions must compare consistently, and every file's signature check must
// give a value or an error (the signature is base64 from the outside).
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw;
  auto parsed = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.has_value()) return 0;
  update::Manifest m;
  if (!update::Decode(*parsed, m).has_value()) return 0;
  auto again_json = json::Parse(json::Dump(update::Encode(m)));
  GW_FUZZ_CHECK(again_json.has_value());
  update::Manifest again;
  GW_FUZZ_CHECK(update::Decode(*again_json, again).has_value());
  GW_FUZZ_CHECK(again == m);
  // A strict order: never both older, and a version is not older than itself.
  GW_FUZZ_CHECK(!(update::Older(m.latest, m.min) && update::Older(m.min, m.latest)));
  GW_FUZZ_CHECK(!update::Older(m.latest, m.latest));
  for (const auto& [kind, file] : m.files) {
    auto verified = update::VerifySignature(m.latest, kind, file);
    // No input signs with the release key: acceptance would be a forgery.
    GW_FUZZ_CHECK(!verified.has_value());
  }
  return 0;
}
