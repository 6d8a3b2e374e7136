/*
 * Fetches the release manifest, converts it to and from JSON, and orders version numbers. Fetch
 * gets the body through the shared client, parses it and hands it to Decode; status, parse and
 * decode errors gain a "manifeste" prefix, while a transfer error passes unchanged.
 */
#include "core/no_destructor.h"
#include "core/text.h"
#include "net/http.h"
#include "update/internal/internal.h"
#include "update/update.h"

namespace gw::update {

namespace internal {

// Lives for the whole process and is never destroyed, so that a transfer
// still running in a task at exit never meets a dead client.
net::Client& httpClient() {
  static NoDestructor<net::Client> client(net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)});
  return *client;
}

}  // namespace internal

Result<void> Decode(const json::Json& v, File& out) {
  json::ObjectReader r(v);
  r.Field("name", out.name).Field("url", out.url).Field("sha256", out.sha256).Field("size", out.size).Field("sig", out.sig);
  return r.Status();
}

Result<void> Decode(const json::Json& v, Manifest& out) {
  json::ObjectReader r(v);
  r.Field("latest", out.latest).Field("min", out.min).Field("published", out.published).Field("files", out.files);
  return r.Status();
}

json::OrderedJson Encode(const File& f) {
  json::OrderedJson o = json::OrderedJson::object();
  o["name"] = f.name;
  o["url"] = f.url;
  o["sha256"] = f.sha256;
  o["size"] = f.size;
  o["sig"] = f.sig;
  return o;
}

json::OrderedJson Encode(const Manifest& m) {
  json::OrderedJson o = json::OrderedJson::object();
  o["latest"] = m.latest;
  json::PutNonEmpty(o, "min", m.min);
  o["published"] = m.published;
  json::OrderedJson files = json::OrderedJson::object();
  for (const auto& [kind, file] : m.files) files[kind] = Encode(file);
  o["files"] = std::move(files);
  return o;
}

Result<Manifest> Fetch(const Context& ctx, const std::string& address) {
  GW_ASSIGN_OR_RETURN(net::Response resp, internal::httpClient().Get(ctx, address, kMaxManifestBytes));
  if (resp.status != 200) return Error::Http(resp.status, text::Sprintf("manifeste : HTTP %d", resp.status));
  auto parsed = json::Parse(resp.body);
  if (!parsed.has_value()) return Error::Wrap("manifeste : " + parsed.error().message(), parsed.error());
  Manifest m;
  if (auto r = Decode(*parsed, m); !r.has_value()) return Error::Wrap("manifeste : " + r.error().message(), r.error());
  return m;
}

Parts parts(std::string_view v) {
  // "v1.12.3-rc1" is reduced to "1.12.3" and gives 1, 12, 3; "2" gives 2, 0, 0.
  if (v.starts_with('v')) v.remove_prefix(1);
  // Because of this cut 0.15.1-beta and 0.15.1 have the same parts, and neither is older than the
  // other.
  if (const auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  std::int64_t fields[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = v.find('.');
    // The third field keeps whatever follows: its leading digits are all
    // that count.
    const std::string_view field = i < 2 ? v.substr(0, dot) : v;
    std::int64_t value = 0;
    for (char c : field) {
      if (c < '0' || c > '9') break;
      // Absurdly long numbers saturate instead of wrapping around.
      if (value > (INT64_MAX - 9) / 10) {
        // The bound leaves room for one more digit: up to it, value * 10 + 9 still fits in 64
        // bits.
        value = INT64_MAX;
        break;
      }
      value = value * 10 + (c - '0');
    }
    fields[i] = value;
    // Without a dot this was the last field. Going on would remove npos + 1 characters, which
    // wraps to 0, and read the same field again.
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return Parts{fields[0], fields[1], fields[2]};
}

// Compares numbers field by field, not text: 1.9.0 is older than 1.10.0 because 9 < 10.
bool Older(std::string_view a, std::string_view b) { return parts(a) < parts(b); }

}  // namespace gw::update
