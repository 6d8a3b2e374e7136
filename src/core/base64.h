// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace gw::base64 {

std::string Encode(std::string_view bytes);
//! Decodes padded standard base64; line breaks are skipped. Any other
//! character outside the alphabet, or a wrong length or padding, is an error.
Result<std::string> Decode(std::string_view text);
//! The most bytes a text of `n` characters can decode to.
inline std::size_t MaxDecodedSize(std::size_t n) { return n / 4 * 3; }

}  // namespace gw::base64
