// Self-update: the release manifest, version comparison, the signed and
// verified download to a side file, the swap of executables with a way
// back, the relaunch handshake of the old process, and the start-up
// hand-over of the new one.
//
// An update goes: manifest fetched → newer version for this build kind →
// signature verified → E + ".new" downloaded and verified → swapped (E is
// the new program, E + ".old" the previous one) → relaunched: the new
// process writes the marker, the old one exits, the new one removes ".old"
// and ".failed". A new program that does not write the marker in time is
// killed and rolled back (E + ".failed" is the new one, E the old one again).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace gw::update {

//! Run first thing at start-up. A process relaunched by a self-update finds
//! GAVRIK_UPDATE_FROM (the old process id) and GAVRIK_UPDATE_MARKER (a file
//! the old process watches): it removes both from its environment, writes
//! "ok" to the marker, waits up to 30 s for the old process to end and
//! removes the ".old" and ".failed" copies beside the executable. On an
//! ordinary start it does nothing.
void Started();

//! This build's key in a manifest's files: its platform followed by "-cli"
//! ("windows-amd64-cli" on Windows), so that a build never installs a file
//! made for another platform.
constexpr std::string_view Kind() {
#if defined(_WIN32)
#define GW_KIND_OS "windows"
#elif defined(__APPLE__)
#define GW_KIND_OS "darwin"
#elif defined(__linux__)
#define GW_KIND_OS "linux"
#else
#define GW_KIND_OS "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define GW_KIND_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define GW_KIND_ARCH "arm64"
#else
#define GW_KIND_ARCH "unknown"
#endif
  return GW_KIND_OS "-" GW_KIND_ARCH "-cli";
#undef GW_KIND_OS
#undef GW_KIND_ARCH
}

//! Where the site publishes its manifest, after the site's address.
inline constexpr std::string_view kManifestPath = "/telechargements/versions.json";
//! Limit of each manifest or release request.
inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
//! The largest release file accepted (200 MiB).
inline constexpr std::int64_t kMaxFileSize = 209715200;
//! Begins every signed message; the release signer uses the same 15 bytes.
inline constexpr std::string_view kReleaseTag = "gavrik-release|";

//! One release file of a manifest.
struct File {
  std::string name;    //!< "name": file name of the release
  std::string url;     //!< "url": where to download it
  std::string sha256;  //!< "sha256": hexadecimal digest, either case
  std::int64_t size = 0;  //!< "size": exact size in bytes
  std::string sig;     //!< "sig": base64 Ed25519 signature of SignedMessage
  bool operator==(const File&) const = default;
};

struct Manifest {
  std::string latest;     //!< "latest"
  std::string min;        //!< "min", left out when empty
  std::string published;  //!< "published"
  std::map<std::string, File> files;  //!< "files": by build kind
  bool operator==(const Manifest&) const = default;
};

Result<void> Decode(const json::Json& v, File& out);
Result<void> Decode(const json::Json& v, Manifest& out);
json::OrderedJson Encode(const File& f);
json::OrderedJson Encode(const Manifest& m);

//! GETs the manifest at `address` (600-second client) and decodes at most
//! 1 MiB of it. Errors: "manifeste : HTTP %d" (kind Http) for a status other
//! than 200; the transfer's error; TooLarge past 1 MiB; "manifeste : %v"
//! when the body is not a manifest.
Result<Manifest> Fetch(const Context& ctx, const std::string& address);

//! (major, minor, patch) of a version: one leading "v" and everything from
//! the first "-" dropped, at most three fields split on ".", each the value
//! of its leading decimal digits (0 when none), missing fields 0.
struct Parts {
  std::int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Parts&) const = default;
};
Parts parts(std::string_view version);
//! Whether version `a` is older than version `b`; equal versions are not.
bool Older(std::string_view a, std::string_view b);

//! The bytes the release signer signs: the release tag, version, "|", kind,
//! "|", file name, "|", the digest in lower case. The address and the size
//! are not part of it.
std::string SignedMessage(std::string_view version, std::string_view kind, std::string_view name,
                          std::string_view sha256);
//! The release signer's public key built into the program (44 characters of
//! standard base64).
std::string_view ReleaseKey();
//! Checks `file.sig` against the built-in key. Errors: "clé publique
//! invalide" when the built-in key is not base64 of 32 bytes; "signature
//! invalide : fichier refusé" when the signature does not decode or verify.
Result<void> VerifySignature(std::string_view version, std::string_view kind, const File& file);

//! Verifies the signature, then downloads `file` to `executable` + ".new"
//! (mode 0755) while computing its digest, reading at most size + 1 bytes.
//! Returns the ".new" path. On any failure no ".new" file is left. Errors:
//! the signature's; "taille annoncée invalide" (size outside 1..200 MiB);
//! "téléchargement : HTTP %d"; the transfer's or the disk's error; "taille
//! reçue %d, attendue %d"; "empreinte différente : fichier refusé".
Result<std::string> Download(const Context& ctx, std::string_view version, std::string_view kind,
                             const std::string& executable, const File& file);

//! Puts `new_path` in place of `executable`, keeping the previous program as
//! `executable` + ".old" (a stale one is removed first). A failure leaves
//! `executable` in place. Returns the ".old" path.
Result<std::string> Replace(const std::string& executable, const std::string& new_path);
//! Undoes Replace: `executable` becomes `executable` + ".failed" (a stale one
//! is removed first) and `old_path` becomes `executable` again.
Result<void> Rollback(const std::string& executable, const std::string& old_path);

//! The file the old process watches for: "gavrik-update-<pid>.ok" in the
//! temporary folder.
std::string MarkerPath(std::int64_t pid);
//! Starts `executable` with `args` and the hand-over variables, detached on
//! Windows and with the same standard output and error, then checks every
//! 200 ms for up to 20 s for the marker. Ok once the marker appeared (the
//! caller should then end this process shortly). Errors: the start's, or
//! "la nouvelle version n'a pas démarré" when the child exited or did not
//! answer in time (it is killed then).
Result<void> Relaunch(const std::string& executable, const std::vector<std::string>& args);

//! The path of the running executable with links resolved.
Result<std::string> Executable();

}  // namespace gw::update
