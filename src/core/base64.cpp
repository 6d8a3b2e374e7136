/*
 * Encodes and decodes base64 through OpenSSL's block functions, adding the strict input checks and
 * the exact output lengths that those functions leave to the caller.
 */
#include "core/base64.h"

#include <openssl/evp.h>

namespace gw::base64 {

std::string Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 9, and the resize keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  const Error bad("illegal base64 data");
  if (clean.size() % 4 != 0) return bad;
  // EVP_DecodeBlock is lenient about where "=" stands and about spaces, so
  // the alphabet and the padding are checked here first.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // "=" may stand only in the last two places, and once one is seen no other character may
      // follow.
      if (i + 2 < clean.size()) return bad;
      ++pad;
    } else if (!alpha || pad > 0) {
      return bad;
    }
  }
  if (clean.empty()) return std::string();
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return bad;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields 3, less 2 for the padding leaves
  // 1.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace gw::base64
