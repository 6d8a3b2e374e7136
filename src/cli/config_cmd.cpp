/*
 * Prints the settings, or changes one of them with "set", a key and a value. A table maps each key
 * to a setter that parses the word and writes one field of a config::Config. The command runs the
 * setter on a copy, saves that copy and only then replaces app.cfg, so a failed parse or save
 * leaves the running settings as they were.
 */
#include <functional>
#include <map>
#include <string>

#include "cli/app.h"
#include "core/text.h"
#include "platform/platform.h"

namespace gw::cli {

namespace {

// Compares in lower case, so "OUI" and "On" both give true; a word outside the two lists is an
// error that quotes it as typed.
Result<bool> parseYesNo(const std::string& word) {
  const std::string w = text::ToLower(word);
  if (w == "1" || w == "on" || w == "oui" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "off" || w == "no" || w == "non" || w == "false") return false;
  return Error(text::Quote(word));
}

Result<int> parseInt(const std::string& word) {
  // Parsed as 64 bits first so that the range test can see the excess: 3000000000 parses but is
  // refused, where a bare cast would change its value.
  GW_ASSIGN_OR_RETURN(std::int64_t v, text::ParseInt(word));
  if (v < INT32_MIN || v > INT32_MAX) {
    return Error(text::Sprintf("strconv.Atoi: parsing %s: value out of range", text::Quote(word).c_str()));
  }
  return static_cast<int>(v);
}

using Setter = std::function<Result<void>(config::Config&, const std::string&)>;

// The setter captures a member pointer, so one function serves several keys; the word is stored as
// typed, even when empty.
Setter textField(std::string config::Config::*field) {
  return [field](config::Config& c, const std::string& v) -> Result<void> {
    c.*field = v;
    return Ok();
  };
}

Setter intField(int config::Config::*field) {
  return [field](config::Config& c, const std::string& v) -> Result<void> {
    GW_ASSIGN_OR_RETURN(c.*field, parseInt(v));
    return Ok();
  };
}

Setter boolField(bool config::Config::*field) {
  return [field](config::Config& c, const std::string& v) -> Result<void> {
    GW_ASSIGN_OR_RETURN(c.*field, parseYesNo(v));
    return Ok();
  };
}

const std::map<std::string, Setter, std::less<>>& setters() {
  using config::Config;
  static const std::map<std::string, Setter, std::less<>> table = {
      {"lang", textField(&Config::lang)},
      {"comfy_url", textField(&Config::comfy_url)},
      {"ollama_url", textField(&Config::ollama_url)},
      {"server_url",
       [](Config& c, const std::string& v) -> Result<void> {
         // "host//" is stored as "host", and a value of slashes alone becomes empty.
         std::string url = v;
         while (!url.empty() && url.back() == '/') url.pop_back();
         c.server_url = url;
         return Ok();
       }},
      {"hub_url", textField(&Config::hub_url)},
      {"job_policy", textField(&Config::policy)},
      {"max_jobs", intField(&Config::max_jobs)},
      {"busy_util_pct", intField(&Config::busy_util_pct)},
      {"paused", boolField(&Config::paused)},
      {"autostart", boolField(&Config::autostart)},
      {"start_silent", boolField(&Config::start_silent)},
      {"pause_when_busy", boolField(&Config::pause_when_busy)},
  };
  return table;
}

}  // namespace

int ConfigCommand(App& app, Args args) {
  if (args.empty()) {
    std::string dir;
    if (auto d = config::Dir(); d.has_value()) dir = *d;
    app.Say(app.out, "config.path", {{"path", dir + platform::kPathSeparator + "worker.json"}});
    // The token is left out, since this text goes to the console.
    app.out << config::Encode(app.cfg, /*with_token=*/false);
    return 0;
  }
  if (args.size() != 3 || args[0] != "set") {
    app.Say(app.err, "config.usage");
    return 2;
  }
  const std::string& key = args[1];
  const std::string& value = args[2];
  auto it = setters().find(key);
  if (it == setters().end()) {
    app.Say(app.err, "config.unknown_key", {{"key", key}});
    return 2;
  }
  config::Config next = app.cfg;
  Result<void> r = it->second(next, value);
  // Runs only if the setter succeeded; r then carries either failure to the same message.
  if (r.has_value()) r = config::Save(next);
  if (!r.has_value()) {
    app.Say(app.err, "config.bad_value", {{"key", key}, {"error", r.error().message()}});
    return 1;
  }
  app.cfg = std::move(next);
  // Answer in the language just saved, so "lang en" already speaks English.
  if (app.cfg.lang != app.catalog.Lang()) app.catalog = i18n::Load(app.cfg.lang);
  app.Say(app.out, "config.saved", {{"key", key}, {"value", value}});
  return 0;
}

}  // namespace gw::cli
