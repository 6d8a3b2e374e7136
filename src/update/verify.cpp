// Release signatures: Ed25519 (plain, no context, no pre-hashing) through
// OpenSSL's EVP interface, over a message that binds the version, the build
// kind, the file name and the digest together, so that a signed file cannot
// be offered under another version, for another platform or under another
// name.
#include <openssl/evp.h>

#include <memory>

#include "core/base64.h"
#include "core/text.h"
#include "update/internal/internal.h"
#include "update/sha256.h"
#include "update/update.h"

namespace gw::update {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSigBytes = 64;

}  // namespace

std::string SignedMessage(std::string_view version, std::string_view kind, std::string_view name,
                          std::string_view sha256) {
  std::string msg;
  msg.reserve(kReleaseTag.size() + version.size() + kind.size() + name.size() + sha256.size() + 3);
  msg += kReleaseTag;
  msg += version;
  msg += '|';
  msg += kind;
  msg += '|';
  msg += name;
  msg += '|';
  msg += text::ToLower(sha256);
  return msg;
}

namespace internal {

Result<void> verifyWith(std::string_view key_base64, std::string_view version, std::string_view kind,
                        const File& file) {
  auto key = base64::Decode(key_base64);
  if (!key.has_value() || key->size() != kKeyBytes) return Error("clé publique invalide");
  const Error refused("signature invalide : fichier refusé");
  auto sig = base64::Decode(file.sig);
  if (!sig.has_value() || sig->size() != kSigBytes) return refused;

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  if (!pkey) return Error("clé publique invalide");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // No digest: Ed25519 hashes the message itself (pure Ed25519, no context).
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return refused;
  const std::string msg = SignedMessage(version, kind, file.name, file.sha256);
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  if (ok != 1) return refused;
  return Ok();
}

}  // namespace internal

Result<void> VerifySignature(std::string_view version, std::string_view kind, const File& file) {
  return internal::verifyWith(ReleaseKey(), version, kind, file);
}

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->md.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Add(std::string_view data) { EVP_DigestUpdate(impl_->md.get(), data.data(), data.size()); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->md.get(), digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace gw::update
