/*
 * Keeps the owner's settings as a JSON record on disk and applies the rules they must meet. The
 * JsonFields tables drive both directions: Load decodes the file over a default record, fills zero
 * text limits, folds an older policy key into the current one and validates; Save validates, sorts
 * the model lists and writes what Encode produces. Load and Save hold one process-wide mutex while
 * they touch the file, and the other functions take no lock. SetModel and LentModels reach the
 * right list of the record through a table keyed by capability.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/capability.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/platform.h"

namespace gw::config {

using json::Json;
using json::OrderedJson;

namespace {

// Serialises Load and Save within the process.
std::mutex g_file_mu;

constexpr std::size_t kMaxFileBytes = 4 << 20;
constexpr const char* kFileName = "worker.json";

// The list that holds the owner's chosen models, for each capability whose
// models are chosen.
struct ModelChoice {
  capability::Id capability;
  // A pointer to member rather than to a list, so one constant table serves every Config, whether
  // it is being changed (SetModel) or only read (LentModels).
  std::vector<std::string> Config::*list;
};
constexpr std::array<ModelChoice, 2> kModelChoices = {{
    {capability::Id::kText, &Config::ollama_models},
    {capability::Id::kTextures, &Config::sdxl_models},
}};

// ChoosesModels answers from the capability table while SetModel and LentModels answer from this
// one; the check keeps the two from disagreeing.
static_assert(capability::ListsTheModelChoosers(kModelChoices),
              "every capability whose models are chosen has a list, and only those");

// Null covers both an unknown name and a known kind without a list. SetModel turns it into an
// error, LentModels into "no filtering".
const ModelChoice* findChoice(const std::string& name) {
  const capability::Info* info = capability::Find(name);
  if (info == nullptr) return nullptr;
  for (const auto& c : kModelChoices) {
    if (c.capability == info->id) return &c;
  }
  return nullptr;
}

}  // namespace

// The settings file's members, in the order they are written. A member of
// the wrong type makes the file unreadable.
using json::Field;
using json::IfEmpty;
using json::Reading;

constexpr auto JsonFields(const Visibility*) {
  return json::Record<Visibility>(Reading::Strict, Field("owner", &Visibility::owner), Field("gpu", &Visibility::gpu),
                                  Field("models", &Visibility::models), Field("state", &Visibility::state));
}

constexpr auto JsonFields(const Slot*) {
  return json::Record<Slot>(Reading::Strict, Field("days", &Slot::days), Field("start", &Slot::start),
                            Field("end", &Slot::end));
}

// Two keys are also spelled outside this table: Load searches the raw text for "job_policy", which
// is the key of the member policy, and Encode erases "token". Renaming either here means changing
// it there too.
constexpr auto JsonFields(const Config*) {
  return json::Record<Config>(
      Reading::Strict, Field("lang", &Config::lang), Field("comfy_url", &Config::comfy_url),
      Field("ollama_url", &Config::ollama_url), Field("server_url", &Config::server_url),
      Field("hub_url", &Config::hub_url, IfEmpty::Omit), Field("exposed", &Config::exposed),
      Field("ollama_models", &Config::ollama_models), Field("sdxl_models", &Config::sdxl_models),
      Field("autostart", &Config::autostart), Field("start_silent", &Config::start_silent),
      Field("paused", &Config::paused), Field("schedule", &Config::schedule), Field("job_policy", &Config::policy),
      Field("mine_first", &Config::mine_first, IfEmpty::Omit), Field("max_jobs", &Config::max_jobs),
      Field("pause_when_busy", &Config::pause_when_busy), Field("busy_util_pct", &Config::busy_util_pct),
      Field("history_max", &Config::history_max), Field("auto_update", &Config::auto_update),
      Field("text_ctx_max", &Config::text_ctx_max), Field("text_tokens_max", &Config::text_tokens_max),
      Field("text_seconds_max", &Config::text_seconds_max), Field("visibility", &Config::visibility),
      Field("token", &Config::token, IfEmpty::Omit), Field("worker_id", &Config::worker_id, IfEmpty::Omit),
      Field("owner", &Config::owner, IfEmpty::Omit));
}

Config Default() { return Config{}; }

Result<std::string> Dir() {
  // The variable names the complete folder; "Gavrik" is appended only to the user configuration
  // folder.
  if (auto dir = platform::GetEnv("GAVRIK_WORKER_DIR"); dir && !dir->empty()) return *dir;
  GW_ASSIGN_OR_RETURN(std::string base, platform::UserConfigDir());
  return platform::JoinPath(base, "Gavrik");
}

Result<std::string> Path() {
  GW_ASSIGN_OR_RETURN(std::string dir, Dir());
  return platform::JoinPath(dir, kFileName);
}

Loaded Load() {
  std::lock_guard lock(g_file_mu);
  Loaded out{Default(), std::nullopt};
  auto path = Path();
  if (!path.has_value()) {
    out.error = path.error();
    return out;
  }
  auto data = platform::ReadFile(*path, kMaxFileBytes);
  if (!data.has_value()) {
    // No file yet is the normal state before the first Save, so it is not reported as an error.
    if (data.error().kind() != ErrorKind::NotFound) out.error = data.error();
    return out;
  }
  // Decoding goes into a separate record, so a failure halfway leaves the defaults in `out`
  // untouched.
  Config cfg = Default();
  auto parsed = json::Parse(*data);
  Result<void> decoded = parsed.has_value() ? json::Decode(*parsed, cfg) : Result<void>(parsed.error());
  // Settings must be an object at the top level: an array or a number is refused here even if
  // Decode accepted it, while null passes. `decoded` holds a value only if parsing succeeded, so
  // `parsed` can be dereferenced.
  if (decoded.has_value() && !parsed->is_object() && !parsed->is_null()) decoded = Error("json: cannot unmarshal " + json::TypeName(*parsed) + " into settings");
  if (!decoded.has_value()) {
    out.error = Error::Wrap(*path + " : " + decoded.error().message(), decoded.error());
    return out;
  }
  // Zero stands for "not set" in the three text limits. They are filled before Validate runs,
  // which would refuse a zero.
  if (cfg.text_ctx_max == 0) cfg.text_ctx_max = 16384;
  if (cfg.text_tokens_max == 0) cfg.text_tokens_max = 16384;
  if (cfg.text_seconds_max == 0) cfg.text_seconds_max = 900;
  // The older boolean form of the policy: an explicit "no" meant public,
  // unless the file already carries the newer key.
  if (cfg.mine_first.has_value() && !*cfg.mine_first && data->find("\"job_policy\"") == std::string::npos)
    cfg.policy = "public";
  // The raw text had to be searched because policy already holds its default when the key is
  // absent. So {"mine_first": false} alone gives "public", but not beside a "job_policy" key. Once
  // cleared, the older member is left out of the next Save.
  cfg.mine_first.reset();
  out.config = std::move(cfg);
  if (auto valid = Validate(out.config); !valid.has_value()) out.error = valid.error();
  return out;
}

std::string Encode(const Config& c, bool with_token) {
  OrderedJson o = json::Write(c);
  // Erases from the JSON copy only; the caller's record keeps its token.
  if (!with_token) o.erase("token");
  return json::Dump(o, 2) + "\n";
}

Result<void> Save(Config& cfg) {
  // Checked before anything else, so a refused record changes neither the disk nor the order of
  // the caller's lists.
  GW_TRY(Validate(cfg));
  std::lock_guard lock(g_file_mu);
  GW_ASSIGN_OR_RETURN(std::string dir, Dir());
  GW_TRY(platform::MakeDirs(dir, 0700));
  std::sort(cfg.ollama_models.begin(), cfg.ollama_models.end());
  std::sort(cfg.sdxl_models.begin(), cfg.sdxl_models.end());
  // The file can hold the token, hence the mode that lets only its owner read it.
  return platform::WriteFileAtomic(platform::JoinPath(dir, kFileName), Encode(cfg), 0600);
}

bool ValidTime(const std::string& t) {
  // The length test comes first because the fixed positions read below rely on five characters;
  // "9:00" stops here.
  if (t.size() != 5 || t[2] != ':') return false;
  const auto digits = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9' && t[i + 1] >= '0' && t[i + 1] <= '9'; };
  if (!digits(0) || !digits(3)) return false;
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 24 || m > 59) return false;
  // "24:00" passes as the end of a day, "24:01" does not.
  return h < 24 || m == 0;
}

Result<void> Validate(const Config& c) {
  using text::Quote;
  using text::Sprintf;
  if (c.lang != "en" && c.lang != "fr-CA" && c.lang != "fr-FR")
    return Error(Sprintf("lang : %s (fr-CA, fr-FR ou en)", Quote(c.lang).c_str()));
  for (const std::string* url : {&c.comfy_url, &c.ollama_url, &c.server_url}) {
    if (!url->starts_with("http://") && !url->starts_with("https://"))
      return Error(Sprintf("adresse invalide : %s", Quote(*url).c_str()));
  }
  if (c.policy != "public" && c.policy != "mine_first" && c.policy != "mine_only")
    return Error(Sprintf("job_policy : %s (public, mine_first ou mine_only)", Quote(c.policy).c_str()));
  if (c.max_jobs < 1 || c.max_jobs > 8) return Error(Sprintf("max_jobs : %d (1 à 8)", c.max_jobs));
  if (c.busy_util_pct < 1 || c.busy_util_pct > 100 || c.history_max < 0)
    return Error("busy_util_pct : 1 à 100 ; history_max : 0 ou plus");
  if (c.text_ctx_max != 4096 && c.text_ctx_max != 8192 && c.text_ctx_max != 16384 && c.text_ctx_max != 32768)
    return Error(Sprintf("text_ctx_max : %d (4096, 8192, 16384 ou 32768)", c.text_ctx_max));
  // The upper bound is the record's own context size, already known to be one of four values: with
  // 4096, the tokens may run from 1024 to 4096.
  if (c.text_tokens_max < 1024 || c.text_tokens_max > c.text_ctx_max)
    return Error(Sprintf("text_tokens_max : %d (1024 à la mémoire de travail)", c.text_tokens_max));
  if (c.text_seconds_max < 60 || c.text_seconds_max > 3600)
    return Error(Sprintf("text_seconds_max : %d (60 à 3600)", c.text_seconds_max));
  // Only the form of each time is checked, not their order, since 22:00-06:00 is a valid slot over
  // midnight.
  for (const Slot& s : c.schedule) {
    if (!ValidTime(s.start) || !ValidTime(s.end))
      return Error(Sprintf("plage horaire invalide : %s-%s", s.start.c_str(), s.end.c_str()));
    for (int d : s.days) {
      if (d < 0 || d > 6) return Error(Sprintf("jour invalide : %d", d));
    }
  }
  return Ok();
}

Result<void> SetModel(Config& cfg, const std::string& capability, const std::string& model, bool on) {
  const ModelChoice* choice = findChoice(capability);
  if (choice == nullptr) return Error(text::Sprintf("pas de choix de modèles pour %s", capability.c_str()));
  std::vector<std::string>& list = cfg.*(choice->list);
  // Dropping every copy before adding one means that switching a model on twice still lists it
  // once, and switching off an absent one changes nothing.
  std::vector<std::string> next;
  for (const auto& m : list) {
    if (m != model) next.push_back(m);
  }
  if (on) next.push_back(model);
  std::sort(next.begin(), next.end());
  list = std::move(next);
  return Ok();
}

std::vector<std::string> LentModels(const Config& cfg, const std::string& capability,
                                    const std::vector<std::string>& available) {
  const ModelChoice* choice = findChoice(capability);
  if (choice == nullptr) return available;
  std::vector<std::string> out;
  // The outer loop runs over the chosen list, which sets the order: a, b, c chosen and c, a, x
  // available give a, c. An empty choice lends nothing.
  for (const auto& wanted : cfg.*(choice->list)) {
    for (const auto& have : available) {
      if (have == wanted) out.push_back(wanted);
    }
  }
  return out;
}

bool ChoosesModels(const std::string& name) {
  const capability::Info* info = capability::Find(name);
  return info != nullptr && info->chooses_models;
}

TextLimits GetTextLimits(const Config& cfg) {
  // Filled by position with three ints, so a swapped order would still compile.
  return TextLimits{cfg.text_ctx_max, cfg.text_tokens_max, cfg.text_seconds_max};
}

}  // namespace gw::config
