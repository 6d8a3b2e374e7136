// The site this build talks to by default. A deployment changes the address
// here; the settings' default and the domain named in console texts follow.
#pragma once

#include <string_view>

namespace gw {

inline constexpr std::string_view kSiteURL = "https://gavrik.example.com";

//! The host part of kSiteURL, as shown to the owner.
constexpr std::string_view SiteDomain() {
  std::string_view host = kSiteURL.substr(kSiteURL.find("://") + 3);
  return host.substr(0, host.find('/'));
}

}  // namespace gw
