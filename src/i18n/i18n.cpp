/*
 * Builds the message catalog from the embedded locale files and answers text lookups from it. Load
 * decodes one file, or for "fr-FR" the "fr-CA" file rewritten by word rules and then overlaid, and
 * fills in the site's domain once. The finished Catalog is then only read: T works on a copy of
 * the stored text and fills the caller's placeholders there.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/json.h"
#include "core/site.h"
#include "core/text.h"
#include "i18n/internal/embedded.h"

namespace gw::i18n {

namespace {

// Marks an overlay key as a word rule instead of a message: "_replace:foo" with value "bar" turns
// "foo" into "bar" in the base texts.
constexpr std::string_view kReplacePrefix = "_replace:";

// The built-in files are part of the program; one that does not decode is a
// build mistake, so the program stops rather than printing keys everywhere.
[[noreturn]] void brokenLocale(std::string_view lang, const std::string& why) {
  std::fprintf(stderr, "locales/%.*s.json : %s\n", static_cast<int>(lang.size()), lang.data(), why.c_str());
  std::exit(1);
}

std::map<std::string, std::string> readLocale(std::string_view lang) {
  for (const auto& locale : internal::Locales()) {
    if (locale.lang != lang) continue;
    auto parsed = json::Parse(locale.json);
    if (!parsed.has_value()) brokenLocale(lang, parsed.error().message());
    std::map<std::string, std::string> texts;
    if (auto r = json::Decode(*parsed, texts); !r.has_value()) brokenLocale(lang, r.error().message());
    return texts;
  }
  brokenLocale(lang, "file does not exist");
}

}  // namespace

std::string ReplaceWords(std::string_view text, const std::map<std::string, std::string>& pairs) {
  std::vector<std::pair<std::string_view, std::string_view>> ordered;
  for (const auto& [from, to] : pairs) {
    // An empty `from` would match at every position without advancing `i`, so the loop below would
    // never end.
    if (!from.empty()) ordered.emplace_back(from, to);
  }
  // Longest first, so the first match found is the longest. With a→x and ab→y, "aab" gives "xy".
  // Distinct words of equal length cannot match at the same position, so their order is
  // irrelevant.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [from, to] : ordered) {
      if (text.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

Catalog Load(std::string_view lang) {
  Catalog c;
  std::map<std::string, std::string> texts;
  if (lang == "en") {
    texts = readLocale("en");
    c.lang_ = "en";
  } else if (lang == "fr-FR") {
    texts = readLocale("fr-CA");
    std::map<std::string, std::string> overlay = readLocale("fr-FR");
    std::map<std::string, std::string> rules;
    for (auto it = overlay.begin(); it != overlay.end();) {
      if (it->first.starts_with(kReplacePrefix)) {
        rules[it->first.substr(kReplacePrefix.size())] = it->second;
        it = overlay.erase(it);
      } else {
        ++it;
      }
    }
    // Rules touch only the base texts. The overlay is merged afterwards, so its own wording stays
    // as written and wins on a shared key.
    for (auto& [key, value] : texts) value = ReplaceWords(value, rules);
    for (auto& [key, value] : overlay) texts[key] = value;
    c.lang_ = "fr-FR";
  } else {
    texts = readLocale("fr-CA");
    c.lang_ = "fr-CA";
  }
  const std::string domain(SiteDomain());
  // Done last, so a {site} brought in by a rule or the overlay is filled too.
  for (auto& [key, value] : texts) c.texts_.emplace(key, text::ReplaceAll(value, "{site}", domain));
  return c;
}

std::string Catalog::T(std::string_view key, std::initializer_list<Param> params) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) return std::string(key);
  std::string out = it->second;
  for (const Param& p : params) {
    // Built piecewise: GCC 12 warns falsely about "{" + std::string + "}".
    std::string placeholder(1, '{');
    placeholder.append(p.name);
    placeholder.push_back('}');
    // Each pass rescans the previous result, so a value containing a later parameter's placeholder
    // is expanded as well: with a="{b}" and b="x", "{a}" becomes "x".
    out = text::ReplaceAll(out, placeholder, p.value);
  }
  return out;
}

}  // namespace gw::i18n
