// The console program run as a whole, with a throw-away settings folder.
#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/platform.h"
#include "support/cli_runner.h"
#include "support/matchers.h"
#include "support/file_access.h"
#include "support/temp_dir.h"
#include "support/built_programs.h"

namespace gw::cli {
namespace {

using gw::testing::CliResult;
using gw::testing::IsOk;
using gw::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Cli : public ::testing::Test {
 protected:
  // Runs the built program on the test's own settings folder. emplace does not overwrite, so a
  // value passed by the test wins over these defaults; a test that gives one update variable still
  // gets "\x01" for the other.
  CliResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("GAVRIK_WORKER_DIR", dir_.path());
    env.emplace("GAVRIK_UPDATE_FROM", "\x01");
    env.emplace("GAVRIK_UPDATE_MARKER", "\x01");
    return gw::testing::RunProgram(gw::testing::CliPath(), args, env);
  }
  std::string file() const { return dir_.File("worker.json"); }
  void write(const std::string& text) { ASSERT_THAT(platform::WriteFile(file(), text), IsOk()); }
  // A missing or unreadable file reads as "", so a before-and-after comparison also works when no
  // settings exist yet.
  std::string read() const {
    auto r = platform::ReadFile(file(), 1 << 20);
    return r.has_value() ? *r : "";
  }
  // Overwrites the whole settings file, so it has to come before any command whose changes the
  // test wants to keep.
  void useEnglish() { write(R"({"lang": "en"})"); }
  TempDir dir_;
};

TEST_F(Cli, DispatchAndExitCodes) {
  useEnglish();
  // Running without a command is a usage error with code 2, yet the help goes to standard output.
  // An unknown command also gives 2 but writes to standard error and leaves standard output empty.
  CliResult none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_THAT(none.out, StartsWith("Usage: gavrik-worker-cli <command> [options]"));

  for (const char* help : {"-h", "--help", "help", "aide"}) {
    SCOPED_TRACE(help);
    CliResult r = run({help});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("Usage:"));
  }
  for (const char* v : {"version", "--version"}) {
    CliResult r = run({v});
    EXPECT_EQ(r.code, 0);
    // Tied to the version built into the program, so it changes with each release.
    EXPECT_EQ(r.out, "0.15.1\n");
  }
  // Command names are case-sensitive: the capital alone makes this one unknown.
  CliResult unknown = run({"Status"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, StartsWith("Unknown command: Status\nUsage:"));
}

TEST_F(Cli, ArgumentsKeepEveryCharacter) {
  // Outside the ANSI code page of Windows: the arguments must be read as
  // Unicode there, not through the narrow argv.
  useEnglish();
  CliResult unknown = run({"zoé-Ωμέγα-日本-🙂"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_THAT(unknown.err, StartsWith("Unknown command: zoé-Ωμέγα-日本-🙂\n"));
  CliResult set = run({"config", "set", "comfy_url", "http://127.0.0.1:8188/é"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("http://127.0.0.1:8188/é"));
}

TEST_F(Cli, BrokenSettingsStopEveryCommand) {
  write(R"({"max_jobs": 9})");
  // Even "version" and a run without arguments fail with code 1, because the settings are checked
  // before the command is looked at.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"config"}, {}}) {
    CliResult r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("max_jobs : 9 (1 à 8)"));
  }
  write("{not json");
  CliResult r = run({"config", "set", "max_jobs", "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(file() + " : "));
  // A file that cannot be parsed is left exactly as it was: config set must not replace it with
  // fresh settings.
  EXPECT_EQ(read(), "{not json");
}

TEST_F(Cli, ConfigListingHidesTheToken) {
  write(R"({"lang": "en", "token": "tok-secret", "owner": "ann"})");
  CliResult r = run({"config"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Settings file: " + file() + "\n{\n  \"lang\": \"en\""));
  EXPECT_THAT(r.out, HasSubstr("\"owner\": \"ann\""));
  // Neither the token's value nor its key may appear anywhere in the listing.
  EXPECT_EQ(r.out.find("tok-secret"), std::string::npos);
  EXPECT_EQ(r.out.find("\"token\""), std::string::npos);
}

TEST_F(Cli, ConfigSet) {
  useEnglish();
  // The cases run in order on one settings file, so accepted values build up for the final checks.
  // Code 1 means the value was refused, code 2 that the key or the form of the command was wrong.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"config", "set", "paused", "OUI"}, 0, "Setting saved: paused = OUI\n", ""},
      {{"config", "set", "paused", "maybe"}, 1, "", "Value refused for paused: \"maybe\"\n"},
      {{"config", "set", "max_jobs", "9"}, 1, "", "Value refused for max_jobs: max_jobs : 9 (1 à 8)\n"},
      {{"config", "set", "max_jobs", "two"}, 1, "",
       "Value refused for max_jobs: strconv.Atoi: parsing \"two\": invalid syntax\n"},
      {{"config", "set", "colour", "red"}, 2, "", "Unknown setting: colour\n"},
      {{"config", "set", "paused"}, 2, "", "Usage: config set <key> <value>\n"},
      {{"config", "set", "paused", "on", "extra"}, 2, "", "Usage: config set <key> <value>\n"},
      {{"config", "get"}, 2, "", "Usage: config set <key> <value>\n"},
      {{"config", "set", "server_url", "https://x.example//"}, 0, "Setting saved: server_url = https://x.example//\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string before = read();
    CliResult r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // A refused command must leave the file unchanged to the byte.
    if (c.code != 0) {
      EXPECT_EQ(read(), before);
    }
  }
  auto saved = json::Parse(read());
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ((*saved)["paused"], true);
  // The answer repeats the address as typed, while the stored one has lost both trailing slashes.
  // Likewise "OUI" is echoed but saved as true, and max_jobs is still 1 after the refused 9 and
  // "two".
  EXPECT_EQ((*saved)["server_url"], "https://x.example");
  EXPECT_EQ((*saved)["max_jobs"], 1);
}

TEST_F(Cli, SettingTheLanguageAnswersInIt) {
  // There is no settings file at this point: the command creates it, and its answer already uses
  // the language just chosen.
  CliResult r = run({"config", "set", "lang", "en"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Setting saved: lang = en\n");
  EXPECT_TRUE(gw::testing::OnlyOwnerCanAccess(file()));
}

TEST_F(Cli, UpdateHandOverWritesTheMarkerOnlyWithBothVariables) {
  useEnglish();
  const std::string marker = dir_.File("marker");
  // With the marker path but no usable process id, the command runs normally and writes nothing.
  CliResult one = run({"version"}, {{"GAVRIK_UPDATE_MARKER", marker}});
  EXPECT_EQ(one.code, 0);
  EXPECT_FALSE(platform::Exists(marker));

  // The old process id names a process that has already ended, so the wait
  // returns at once.
  CliResult both = run({"version"}, {{"GAVRIK_UPDATE_MARKER", marker}, {"GAVRIK_UPDATE_FROM", "999999999"}});
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(platform::ReadFile(marker, 16).value_or(""), "ok");

  // The hand-over happens before the settings are read.
  write("{broken");
  // The earlier marker is removed first, so the "ok" read below can only come from this run.
  ASSERT_THAT(platform::RemoveFile(marker), IsOk());
  // "1x" is not a valid process id, yet the marker is still written. The exit code 1 comes
  // afterwards, from the broken settings.
  CliResult broken = run({"version"}, {{"GAVRIK_UPDATE_MARKER", marker}, {"GAVRIK_UPDATE_FROM", "1x"}});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(platform::ReadFile(marker, 16).value_or(""), "ok");
}

}  // namespace
}  // namespace gw::cli
