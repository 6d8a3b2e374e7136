#pragma once

namespace gw::update {

//! This client's version, announced to the hub and compared with releases.
inline constexpr const char* kVersion = "0.15.1";

}  // namespace gw::update
