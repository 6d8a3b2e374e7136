// libFuzzer target for the URL parser the sockets are opened with.
//
// The input is an address as the settings or the site give it. A parsed
// address has a known scheme, a host, a port in 1..65535 and a target that
// begins with "/"; user info is always refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/http.h"
#include "net/internal/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gw::net;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parts = internal::ParseURL(url);
  (void)QueryEscape(url);
  (void)PathEscape(url);
  if (!parts.has_value()) return 0;
  GW_FUZZ_CHECK(parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "ws" || parts->scheme == "wss");
  GW_FUZZ_CHECK(!parts->host.empty());
  GW_FUZZ_CHECK(!parts->port.empty());
  int port = 0;
  for (char c : parts->port) {
    GW_FUZZ_CHECK(c >= '0' && c <= '9');
    port = port * 10 + (c - '0');
    GW_FUZZ_CHECK(port <= 65535);
  }
  GW_FUZZ_CHECK(port >= 1);
  GW_FUZZ_CHECK(parts->target.starts_with('/'));
  GW_FUZZ_CHECK(parts->host.find('@') == std::string::npos);
  return 0;
}
