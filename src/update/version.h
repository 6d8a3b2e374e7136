#pragma once

namespace gw::update {

//! This client's version, announced to the hub and compared with releases.
//! The update tests build a later release of the program by defining
//! GW_VERSION_OVERRIDE for the console program's sources.
#ifdef GW_VERSION_OVERRIDE
inline constexpr const char* kVersion = GW_VERSION_OVERRIDE;
#else
inline constexpr const char* kVersion = "0.15.1";
#endif

}  // namespace gw::update
