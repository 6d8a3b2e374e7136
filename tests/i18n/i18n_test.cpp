/*
 * Checks the text catalogs and the word replacement helper. The languages are loaded and compared
 * key by key, so a text added to one of them alone fails here, as does a placeholder that differs.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/site.h"

namespace gw::i18n {
namespace {

// Returns a set, so order and repetition do not count: a translation may move {n} but not lose it.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex re(R"(\{[a-z_]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Catalog, LanguagesHoldTheSameKeysAndPlaceholders) {
  const Catalog en = Load("en");
  const Catalog fr = Load("fr-CA");
  EXPECT_EQ(en.Lang(), "en");
  EXPECT_EQ(fr.Lang(), "fr-CA");
  // Adding or removing a text means updating this number.
  EXPECT_EQ(en.Texts().size(), 242u);  // every step word of the jobs has its text
  ASSERT_EQ(en.Texts().size(), fr.Texts().size());
  for (const auto& [key, text] : en.Texts()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(fr.Texts().contains(key));
    EXPECT_EQ(placeholders(text), placeholders(fr.Texts().find(key)->second));
    // {site} must be filled in at loading, since callers do not supply it.
    EXPECT_FALSE(text.contains("{site}"));
  }
}

TEST(Catalog, UnknownLanguageFallsBackToCanadianFrench) {
  const Catalog de = Load("de");
  EXPECT_EQ(de.Lang(), "fr-CA");
  EXPECT_EQ(de.Texts(), Load("fr-CA").Texts());
}

TEST(Catalog, FranceOverlayReplacesCourriel) {
  const Catalog ca = Load("fr-CA");
  const Catalog fr = Load("fr-FR");
  EXPECT_EQ(fr.Lang(), "fr-FR");
  int changed = 0;
  for (const auto& [key, text] : ca.Texts()) {
    SCOPED_TRACE(key);
    const std::string& other = fr.Texts().find(key)->second;
    if (text.contains("courriel")) {
      ++changed;
      EXPECT_FALSE(other.contains("courriel"));
      EXPECT_TRUE(other.contains("e-mail"));
    } else {
      // The overlay may touch only texts that contain "courriel".
      EXPECT_EQ(other, text);
    }
  }
  EXPECT_GT(changed, 0);
  EXPECT_TRUE(fr.T("acc.err.email").contains("e-mail"));
}

TEST(Catalog, TranslateWithNamedPairs) {
  const Catalog en = Load("en");
  EXPECT_EQ(en.T("cli.unknown", {{"cmd", "x"}}), "Unknown command: x");
  EXPECT_EQ(en.T("cli.allow.title", {{"n", 3}, {"max", 50}}), "Allowed accounts (3 of 50):");
  EXPECT_EQ(en.T("no.such.key", {{"a", "b"}}), "no.such.key");
  // A placeholder without a pair stays visible.
  EXPECT_EQ(en.T("cli.unknown"), "Unknown command: {cmd}");
  EXPECT_EQ(en.T("ui.site"), "Connection to " + std::string(SiteDomain()));
  EXPECT_EQ(en.T("status.gpu_line", {{"name", "RTX"}, {"total", "8"}, {"used", 5}, {"util", 7}, {"driver", "550"}}),
            "RTX · 8 GB · 5 MB used · 7 % busy · driver 550");
}

TEST(ReplaceWords, LongestWordWinsWithoutRescanning) {
  const std::map<std::string, std::string> rules = {{"ab", "X"}, {"abc", "Y"}, {"X", "Z"}};
  // "abc" beats "ab", and the X made from "ab" is not turned into Z.
  EXPECT_EQ(ReplaceWords("abcab abX", rules), "YX XZ");
  // Only the first two letters match; scanning the result again would give "a".
  EXPECT_EQ(ReplaceWords("aaa", {{"aa", "a"}}), "aa");
}

}  // namespace
}  // namespace gw::i18n
