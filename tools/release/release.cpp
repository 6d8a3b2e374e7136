/*
 * Loads or makes an Ed25519 private key held in a PEM file and signs release files with it.
 * Looking up the public key and signing both read the key afresh from its path, so nothing is
 * shared between calls. Signing reads and hashes the whole file, then signs a short message built
 * around that digest, not the file's bytes. Failures return early as an Error, and the owning
 * pointers free the OpenSSL objects on those paths.
 */
#include "release.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/base64.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "update/sha256.h"

namespace gw::release {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t kMaxKeyFileBytes = 64u << 10;

Result<std::string> publicOf(EVP_PKEY* pkey) {
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  // n goes in as the buffer's capacity and comes back as the length written; 32 raw bytes become
  // 44 base64 characters.
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &n) != 1 || n != sizeof raw) return Error("unreadable Ed25519 key");
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), n));
}

Result<Pkey> loadKey(const std::string& path) {
  GW_ASSIGN_OR_RETURN(const std::string pem, platform::ReadFile(path, kMaxKeyFileBytes));
  // The BIO reads pem's buffer in place, so pem must outlive it. The 64 KiB cap keeps the cast to
  // int in range.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) return Error(path + ": not a PEM private key");
  // The PEM reader accepts other key types too, such as RSA, so the type is checked here for both
  // callers.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return Error(path + ": not an Ed25519 key");
  return pkey;
}

std::string baseName(const std::string& path) {
  // Either separator counts, so "out\app.zip" gives "app.zip" on every system.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> GenerateKey(const std::string& path) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return Error("cannot generate a key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("cannot encode the key");
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so bio must live until the file is written.
  const long n = BIO_get_mem_data(bio.get(), &data);
  GW_TRY(platform::WriteNewFile(path, std::string_view(data, static_cast<std::size_t>(n)), 0600));
  return publicOf(pkey.get());
}

Result<std::string> PublicKey(const std::string& key_path) {
  GW_ASSIGN_OR_RETURN(Pkey pkey, loadKey(key_path));
  return publicOf(pkey.get());
}

Result<update::File> Sign(const SignRequest& request) {
  GW_ASSIGN_OR_RETURN(Pkey pkey, loadKey(request.key_path));
  GW_ASSIGN_OR_RETURN(const std::string bytes,
                      platform::ReadFile(request.file_path, static_cast<std::size_t>(update::kMaxFileSize)));
  if (bytes.empty()) return Error(request.file_path + ": empty file");
  update::File f;
  f.name = request.name.empty() ? baseName(request.file_path) : request.name;
  f.url = request.url;
  update::Sha256 digest;
  digest.Add(bytes);
  f.sha256 = digest.HexDigest();
  f.size = static_cast<std::int64_t>(bytes.size());

  // Name and digest must be final by now, since the signature covers them; url and size are not
  // passed in.
  const std::string msg = update::SignedMessage(request.version, request.kind, f.name, f.sha256);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  // Pure Ed25519: no digest of our own, no context.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return Error("cannot sign");
  }
  f.sig = base64::Encode(std::string_view(reinterpret_cast<const char*>(sig), sig_len));
  return f;
}

}  // namespace gw::release
