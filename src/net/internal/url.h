// Splitting an absolute URL into the parts a socket needs.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace gw::net::internal {

struct URLParts {
  std::string scheme;  //!< lower case: "http", "https", "ws", "wss"
  std::string host;    //!< without brackets for IPv6 literals
  std::string port;    //!< the explicit port, else the scheme's default
  std::string target;  //!< path and query, at least "/"
  bool explicit_port = false;
};

//! Parses "scheme://host[:port][/path][?query]"; user info and fragments are
//! refused.
Result<URLParts> ParseURL(std::string_view url);

}  // namespace gw::net::internal
