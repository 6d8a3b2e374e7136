#include "net/internal/url.h"

#include "core/text.h"

namespace gw::net::internal {

Result<URLParts> ParseURL(std::string_view url) {
  const auto bad = [&](const char* why) {
    return Error(text::Sprintf("adresse invalide %s : %s", text::Quote(url).c_str(), why));
  };
  URLParts parts;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("schéma manquant");
  parts.scheme = text::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view tail = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("identifiants refusés");
  if (authority.empty()) return bad("hôte manquant");
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("hôte invalide");
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("hôte invalide");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parts.host.empty()) return bad("hôte manquant");
  // Checked whether or not a port is given: "ftp://host:21" is no address
  // of ours either.
  const bool plain = parts.scheme == "http" || parts.scheme == "ws";
  const bool secure = parts.scheme == "https" || parts.scheme == "wss";
  if (!plain && !secure) return bad("schéma inconnu");
  if (!port.empty()) {
    // Digits only: the text goes to the resolver as it stands, where "+80"
    // or " 80" would name a service, not a port.
    for (char c : port) {
      if (c < '0' || c > '9') return bad("port invalide");
    }
    auto n = text::ParseInt(port);
    if (!n.has_value() || *n <= 0 || *n > 65535) return bad("port invalide");
    parts.port = std::string(port);
    parts.explicit_port = true;
  } else {
    parts.port = secure ? "443" : "80";
  }
  // Built in place: GCC 12 warns falsely (-Wrestrict) about assigning a
  // one-character literal here.
  if (tail.empty()) {
    parts.target.assign(1, '/');
  } else if (tail.front() == '?') {
    parts.target.assign(1, '/');
    parts.target.append(tail);
  } else {
    parts.target = std::string(tail);
  }
  return parts;
}

}  // namespace gw::net::internal
