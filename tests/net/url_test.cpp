/*
 * Checks how ParseURL splits an address into scheme, host, port and target, and which addresses it
 * turns down. Both tests walk a table of literal cases and trace the address, so a failure names
 * the row it came from.
 */
#include "net/internal/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace gw::net::internal {
namespace {

using gw::testing::ErrorHasMessage;
using ::testing::HasSubstr;

TEST(ParseURL, PartsOfAddresses) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:8188/prompt?x=1", "http", "127.0.0.1", "8188", "/prompt?x=1"},
      {"HTTPS://gavrik.example", "https", "gavrik.example", "443", "/"},
      {"ws://host?q", "ws", "host", "80", "/?q"},
      {"wss://[::1]:8443/ws/worker#frag", "wss", "::1", "8443", "/ws/worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = ParseURL(c.url);
    ASSERT_TRUE(parts.has_value()) << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->target, c.target);
  }
}

TEST(ParseURL, RefusedAddresses) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"127.0.0.1:8188", "schéma manquant"},
      {"http://user@host/", "identifiants refusés"},
      {"http:///x", "hôte manquant"},
      {"http://host:0/", "port invalide"},
      {"http://host:65536/", "port invalide"},
      {"wss://[::1]:+0444/", "port invalide"},
      {"http://host: 80/", "port invalide"},
      {"http://host:80x/", "port invalide"},
      {"ftp://host/", "schéma inconnu"},
      // With a port the scheme must be known all the same.
      {"ftp://host:21/", "schéma inconnu"},
      {"ws\xff\xff\xff\xff\xff\xffs://[::1]:8443/ws/worker", "schéma inconnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Matching part of the message checks that the address was refused for the expected reason,
    // not merely that it was refused.
    EXPECT_THAT(ParseURL(c.url), ErrorHasMessage(HasSubstr(c.why)));
  }
}

}  // namespace
}  // namespace gw::net::internal
