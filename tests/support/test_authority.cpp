// A throw-away certificate authority for TLS tests, made with OpenSSL when
// first asked for: an EC P-256 root and a server certificate for 127.0.0.1
// and localhost. The root's PEM goes to a file so clients can trust it
// through SSL_CERT_FILE.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "loopback_server.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace gw::testing {
namespace {

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length before BIO_free releases it.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context gives extensions access to both certificates: "hash" is computed from the
  // subject's public key, so makeCert sets that key first.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) throw std::runtime_error("test authority: bad extension");
  // X509_add_ext appends a copy (-1 means at the end), so this one must still be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed root; otherwise the result is a server certificate signed
// with `issuer_key`. The caller owns the returned certificate.
X509* makeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  // Copies the signer's subject, which for a root is its own name, so the name must already be set
  // above.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all the fields and extensions set before it.
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

TestAuthority makeAuthority() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  if (ca_key == nullptr || server_key == nullptr) throw std::runtime_error("test authority: key generation failed");
  X509* ca = makeCert(ca_key, "gw test authority", nullptr, nullptr, 1);
  X509* server = makeCert(server_key, "127.0.0.1", ca, ca_key, 2);
  TestAuthority out;
  // The server's certificate goes first, followed by its issuer, the order TLS expects in a chain.
  out.cert_pem = pemOf(server) + pemOf(ca);
  out.key_pem = pemOf(server_key);
  static TempDir dir;  // lives as long as the process
  out.ca_file = dir.File("test-ca.pem");
  if (!platform::WriteFile(out.ca_file, pemOf(ca), 0600).has_value()) {
    throw std::runtime_error("test authority: cannot write the CA file");
  }
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace

const TestAuthority& GetTestAuthority() {
  // Built once, even with concurrent first calls; if makeAuthority throws, the next call tries
  // again.
  static const TestAuthority authority = makeAuthority();
  return authority;
}

// The old value is saved before the body overwrites it, so nested objects restore correctly when
// destroyed in reverse order. The environment is shared by the whole process.
TrustTestAuthority::TrustTestAuthority() : previous_(platform::GetEnv("SSL_CERT_FILE")) {
  platform::SetEnv("SSL_CERT_FILE", GetTestAuthority().ca_file);
}

TrustTestAuthority::~TrustTestAuthority() {
  if (previous_.has_value()) {
    platform::SetEnv("SSL_CERT_FILE", *previous_);
  } else {
    platform::UnsetEnv("SSL_CERT_FILE");
  }
}

}  // namespace gw::testing
