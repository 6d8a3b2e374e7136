// The quick PNG paths for the pictures this program mostly meets and writes:
// 8-bit RGB and RGBA, not interlaced. libdeflate inflates the image data in
// one call (where several IDAT chunks hold it, once they are put together),
// much faster than zlib, and computes both checksums several times faster. libspng inflates
// through zlib and cannot be handed another inflater or checksum, so the few
// steps around the stream (walking the IDAT chunks, undoing the row filters,
// writing the chunks) are done here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "imgx/imgx.h"

namespace gw::imgx::internal {

// Ancillary chunks (text, ICC profiles...) are kept by libspng in memory,
// some of them inflated; these caps keep a hostile file from growing them
// without bound while leaving room for any real profile or comment. Both
// PNG paths give libspng the same ones, so that they refuse the same files.
inline constexpr std::size_t kPngChunkSizeLimit = 64u << 20;
inline constexpr std::size_t kPngChunkCacheLimit = 64u << 20;

//! The pixels of an 8-bit RGB or RGBA PNG that is not interlaced, has no
//! transparency chunk, whose every check passes (chunk checksums, the
//! stream's checksum, its exact length) and that ends with IEND right after
//! its image data. Nothing when the file is anything else, damaged or cut:
//! libspng then decodes it and says what is wrong, in its own words. The
//! chunks before the image data are read by libspng here too, so that
//! whatever it refuses there is left to it as well.
std::optional<Image> DecodePngFast(std::string_view bytes);

//! An NRGBA picture as an 8-bit RGBA PNG: every row Sub-filtered, the rows
//! deflated by zlib with run-length matching at its fastest level, one IDAT
//! chunk. Empty for an empty picture or when memory runs out.
std::string EncodePngFast(const Image& image);

}  // namespace gw::imgx::internal
