/*
 * Covers loading, saving and validating the worker's settings, and the choice of models to lend.
 * The file tests point GAVRIK_WORKER_DIR at a temporary directory, plant text there or call Save,
 * then look at what Load returns or what the file holds. Load hands back a config even when it
 * also reports an error. The remaining tests work on a Config in memory, starting from Default().
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/platform.h"
#include "support/matchers.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace gw::config {
namespace {

using gw::testing::ErrorHasMessage;
using gw::testing::IsOk;
using gw::testing::TempDir;

// The settings directory is "sub" inside the temporary one, and it does not exist until write() or
// Save() makes it. That way the tests also cover a first start, with no directory at all.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetEnv("GAVRIK_WORKER_DIR", dir_.File("sub")); }
  void TearDown() override { platform::UnsetEnv("GAVRIK_WORKER_DIR"); }
  std::string file() const { return platform::JoinPath(dir_.File("sub"), "worker.json"); }
  // Writes the text directly, without Save's validation, so a test can plant broken, older or
  // out-of-range settings.
  void write(const std::string& text) {
    ASSERT_THAT(platform::MakeDirs(dir_.File("sub")), IsOk());
    ASSERT_THAT(platform::WriteFile(file(), text), IsOk());
  }
  std::string read() const { return platform::ReadFile(file(), 1 << 20).value(); }
  TempDir dir_;
};

TEST_F(ConfigFile, MissingFileGivesDefaults) {
  Loaded l = Load();
  EXPECT_FALSE(l.error.has_value());
  EXPECT_EQ(l.config, Default());
  EXPECT_TRUE(l.config.exposed.empty());
  EXPECT_EQ(l.config.server_url, std::string(kDefaultServerURL));
}

// The older mine_first key decides the policy only when job_policy is absent: false gives
// "public", true gives "mine_first". If both are present, job_policy wins.
TEST_F(ConfigFile, MigratesTheOlderPolicyKey) {
  const struct {
    const char* file;
    const char* policy;
  } cases[] = {
      {R"({"mine_first": false})", "public"},
      {R"({"mine_first": false, "job_policy": "mine_only"})", "mine_only"},
      {R"({"mine_first": false, "job_policy": "mine_first"})", "mine_first"},
      {R"({"mine_first": true})", "mine_first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file);
    Loaded l = Load();
    ASSERT_FALSE(l.error.has_value()) << l.error->message();
    EXPECT_EQ(l.config.policy, c.policy);
    // The old key is cleared once it has been read, so the next Save drops it from the file.
    EXPECT_FALSE(l.config.mine_first.has_value());
    ASSERT_THAT(Save(l.config), IsOk());
    // The search includes the closing quote and colon, so it matches only the key. A bare
    // mine_first would also match the value of job_policy.
    EXPECT_EQ(read().find("mine_first\":"), std::string::npos);
  }
}

TEST_F(ConfigFile, ZeroTextLimitsTakeDefaultsAndKeysIgnoreCase) {
  // One file mixes several tolerances: a zero limit takes its default of 16384, key case does not
  // matter, and unknown keys or a null member cause no error. The visibility object is merged
  // member by member, so owner keeps its default.
  write(R"({"TEXT_CTX_MAX": 0, "Lang": "en", "unknown": [1], "exposed": null, "visibility": {"models": true}})");
  Loaded l = Load();
  ASSERT_FALSE(l.error.has_value()) << l.error->message();
  EXPECT_EQ(l.config.text_ctx_max, 16384);
  EXPECT_EQ(l.config.lang, "en");
  EXPECT_TRUE(l.config.visibility.models);
  EXPECT_TRUE(l.config.visibility.owner);  // kept from the defaults
}

// Two kinds of failure are told apart. Text that does not parse, or a value of the wrong type,
// gives the defaults. A record that reads well but breaks a rule is returned as read, so callers
// have to look at the error before relying on the config.
TEST_F(ConfigFile, BrokenFilesGiveDefaultsAndTheError) {
  write("{\"lang\": ");
  Loaded l = Load();
  ASSERT_TRUE(l.error.has_value());
  EXPECT_TRUE(l.error->message().starts_with(file() + " : ")) << l.error->message();
  EXPECT_EQ(l.config, Default());

  // This is valid JSON, but one member of the wrong type is enough to discard the whole record.
  write(R"({"max_jobs": "two"})");
  l = Load();
  ASSERT_TRUE(l.error.has_value());
  EXPECT_EQ(l.config, Default());

  write(R"({"max_jobs": 9, "lang": "en"})");
  l = Load();
  ASSERT_TRUE(l.error.has_value());
  EXPECT_EQ(l.error->message(), "max_jobs : 9 (1 à 8)");
  EXPECT_EQ(l.config.lang, "en");  // the record as read still chooses the language
}

TEST_F(ConfigFile, SaveWritesSortedFieldOrderedPrivateFile) {
  Config c = Default();
  // Both lists are given out of order on purpose; the file has to hold them sorted, as the search
  // for "a" before "b" shows.
  c.ollama_models = {"b", "a"};
  c.sdxl_models = {"z", "y"};
  c.exposed = {{"text", true}, {"audio", false}};
  c.token = "secret";
  c.worker_id = 12;
  ASSERT_THAT(Save(c), IsOk());
  const std::string saved = read();
  EXPECT_EQ(saved.back(), '\n');
  // Comparing positions checks the order of the members: lang comes before comfy_url, so the
  // record's fields are not alphabetical, while the keys inside exposed are.
  EXPECT_LT(saved.find("\"lang\""), saved.find("\"comfy_url\""));
  EXPECT_LT(saved.find("\"audio\""), saved.find("\"text\""));
  EXPECT_LT(saved.find("\"visibility\""), saved.find("\"token\""));
  EXPECT_EQ(saved.find("hub_url"), std::string::npos);
  EXPECT_NE(saved.find("\"ollama_models\": [\n    \"a\",\n    \"b\"\n  ]"), std::string::npos);
  // The file holds the account token.
  EXPECT_TRUE(gw::testing::OnlyOwnerCanAccess(file()));
  // The directory is restricted as well as the file.
  EXPECT_TRUE(gw::testing::OnlyOwnerCanAccess(dir_.File("sub")));
  Loaded back = Load();
  ASSERT_FALSE(back.error.has_value());
  EXPECT_EQ(back.config, c);
  // Passing false leaves the token out of the encoded text.
  EXPECT_FALSE(Encode(c, false).contains("secret"));
}

TEST_F(ConfigFile, InvalidRecordIsNeverWritten) {
  write("{\"lang\": \"en\"}\n");
  Config c = Default();
  c.max_jobs = 0;
  // Validation comes before any disk work, so the previous file stays byte for byte the same and
  // no ".tmp" file appears.
  EXPECT_THAT(Save(c), ErrorHasMessage("max_jobs : 0 (1 à 8)"));
  EXPECT_EQ(read(), "{\"lang\": \"en\"}\n");
  EXPECT_FALSE(platform::Exists(file() + ".tmp"));
}

// Validate stops at the first broken rule, so the order of its checks decides the message. Each
// row edits a fresh Default(), which must itself be valid. The upper bound for text_tokens_max
// follows text_ctx_max: with the default 16384, a value of 32768 is too large. Slots are checked
// one after the other, so a bad day in the first is reported before bad times in the second.
TEST(Validate, RulesInOrder) {
  const struct {
    const char* name;
    std::function<void(Config&)> edit;
    const char* error;  // null: valid
  } cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"lang", [](Config& c) { c.lang = "de"; }, "lang : \"de\" (fr-CA, fr-FR ou en)"},
      {"comfy scheme", [](Config& c) { c.comfy_url = "127.0.0.1:8188"; }, "adresse invalide : \"127.0.0.1:8188\""},
      {"server first failing url wins",
       [](Config& c) {
         // Two rules are broken at once; the address is checked first, so max_jobs is not
         // mentioned.
         c.server_url = "ftp://x";
         c.max_jobs = 0;
       },
       "adresse invalide : \"ftp://x\""},
      {"policy", [](Config& c) { c.policy = "x"; }, "job_policy : \"x\" (public, mine_first ou mine_only)"},
      {"max_jobs", [](Config& c) { c.max_jobs = 9; }, "max_jobs : 9 (1 à 8)"},
      {"busy", [](Config& c) { c.busy_util_pct = 0; }, "busy_util_pct : 1 à 100 ; history_max : 0 ou plus"},
      {"history", [](Config& c) { c.history_max = -1; }, "busy_util_pct : 1 à 100 ; history_max : 0 ou plus"},
      {"ctx", [](Config& c) { c.text_ctx_max = 1000; }, "text_ctx_max : 1000 (4096, 8192, 16384 ou 32768)"},
      {"tokens above ctx", [](Config& c) { c.text_tokens_max = 32768; },
       "text_tokens_max : 32768 (1024 à la mémoire de travail)"},
      {"seconds", [](Config& c) { c.text_seconds_max = 59; }, "text_seconds_max : 59 (60 à 3600)"},
      {"over midnight", [](Config& c) { c.schedule = {{{1, 2}, "22:00", "02:00"}}; }, nullptr},
      {"24:00 end", [](Config& c) { c.schedule = {{{0}, "08:00", "24:00"}}; }, nullptr},
      {"four characters", [](Config& c) { c.schedule = {{{0}, "7:30", "09:00"}}; },
       "plage horaire invalide : 7:30-09:00"},
      {"24:30", [](Config& c) { c.schedule = {{{0}, "08:00", "24:30"}}; }, "plage horaire invalide : 08:00-24:30"},
      {"day 7", [](Config& c) { c.schedule = {{{7}, "08:00", "09:00"}}; }, "jour invalide : 7"},
      {"times before days of the next slot",
       [](Config& c) { c.schedule = {{{9}, "08:00", "09:00"}, {{0}, "x", "y"}}; }, "jour invalide : 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Default();
    c.edit(cfg);
    if (c.error == nullptr) {
      EXPECT_THAT(Validate(cfg), IsOk());
    } else {
      EXPECT_THAT(Validate(cfg), ErrorHasMessage(c.error));
    }
  }
}

TEST(Models, SetModelAndLentModels) {
  Config c = Default();
  ASSERT_THAT(SetModel(c, "text", "m", true), IsOk());
  // Adding a model twice is no error and leaves a single entry, as the list below shows.
  ASSERT_THAT(SetModel(c, "text", "m", true), IsOk());
  ASSERT_THAT(SetModel(c, "text", "a", true), IsOk());
  // "m" was added before "a", so the list is kept sorted rather than in order of arrival.
  EXPECT_EQ(c.ollama_models, (std::vector<std::string>{"a", "m"}));
  ASSERT_THAT(SetModel(c, "text", "m", false), IsOk());
  EXPECT_EQ(c.ollama_models, std::vector<std::string>{"a"});
  EXPECT_THAT(SetModel(c, "audio", "x", true), ErrorHasMessage("pas de choix de modèles pour audio"));
  ASSERT_THAT(SetModel(c, "textures", "sdxl.safetensors", true), IsOk());
  EXPECT_EQ(c.sdxl_models, std::vector<std::string>{"sdxl.safetensors"});

  c.ollama_models = {"b", "c", "a"};
  // The result is the chosen models that are also in the given list, in the order of the choice:
  // {"b","c","a"} against {"a","b"} gives {"b","a"}.
  EXPECT_EQ(LentModels(c, "text", {"a", "b"}), (std::vector<std::string>{"b", "a"}));
  // Audio has no choice of models, so the given list passes through whole, while SetModel refuses
  // that kind.
  EXPECT_EQ(LentModels(c, "audio", {"x", "y"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(ChoosesModels("textures"));
  EXPECT_FALSE(ChoosesModels("audio"));
  EXPECT_EQ(GetTextLimits(c), (TextLimits{16384, 16384, 900}));
}

}  // namespace
}  // namespace gw::config
