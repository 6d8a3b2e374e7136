/*
 * Shows what detection finds on this machine, and changes what the owner lends. Both commands take
 * a fresh report from detectNow(): status prints it as text or JSON, and expose without arguments
 * prints the same text. With a target and on or off, expose edits a copy of the settings, saves it
 * and only then replaces app.cfg, so a failed save changes nothing in memory. The kModelChoices
 * table serves both: its prefixes select a single model to expose, and its keys label the lent
 * models in the status.
 */
#include <cmath>

#include "cli/app.h"
#include "cli/commands.h"
#include "config/config.h"
#include "core/capability.h"
#include "core/json.h"
#include "core/text.h"
#include "detect/detect.h"
#include "update/version.h"

namespace gw::cli {

namespace {

using capability::Id;

// How the console names the models the owner chooses: the prefix of an
// expose target, and the status line that lists the lent ones.
struct ModelChoice {
  std::string_view prefix;
  Id capability;
  std::string_view lent_key;
};
constexpr ModelChoice kModelChoices[] = {{"ollama:", Id::kText, "status.ollama_exposed"},
                                         {"sdxl:", Id::kTextures, "status.sdxl_exposed"}};

static_assert(capability::ListsTheModelChoosers(kModelChoices),
              "every capability whose models are chosen has a prefix and a status line");

// Null means that the owner does not choose models one by one for this capability; printStatus()
// then leaves out the line of lent models.
const ModelChoice* choiceOf(std::string_view id) {
  for (const auto& c : kModelChoices) {
    if (capability::Is(id, c.capability)) return &c;
  }
  return nullptr;
}

// Capability ids offered in the error text of expose: those of the report.
std::string detectedIds() {
  std::vector<std::string> ids;
  for (const Id id : capability::kDetected) ids.emplace_back(capability::Name(id));
  return text::Join(ids, ", ");
}

detect::Report detectNow(const config::Config& cfg) {
  // The run bounds itself; the command adds no limit of its own.
  return detect::Run(Context(), cfg.comfy_url, cfg.ollama_url);
}

void printStatus(App& app, const detect::Report& r) {
  auto& out = app.out;
  const auto& cat = app.catalog;
  out << cat.T("app.title") << " — " << update::kVersion << "\n\n";
  out << "== " << cat.T("status.title") << '\n';
  if (!r.gpu_error.empty()) out << "  " << cat.T("status.gpu_none", {{"error", r.gpu_error}}) << '\n';
  for (const auto& gpu : r.gpus) {
    out << "  "
        << cat.T("status.gpu_line", {{"name", gpu.name},
                                     {"total", formatGB(gpu.memory_total, cat.Lang())},
                                     {"used", gpu.memory_used},
                                     {"util", gpu.utilization},
                                     {"driver", gpu.driver}})
        << '\n';
  }
  if (auto apps = detect::UserApps(r.processes); !apps.empty()) {
    std::vector<std::string> names;
    for (const auto& p : apps) {
      // A negative used_memory prints the name alone; 0 is still shown, as "(0 Mo)".
      names.push_back(p.used_memory >= 0 ? p.name + text::Sprintf(" (%lld Mo)", static_cast<long long>(p.used_memory))
                                         : p.name);
    }
    out << "  " << cat.T("status.processes", {{"list", text::Join(names, ", ")}}) << '\n';
  }
  if (r.comfy.ok) {
    out << "  " << cat.T("status.comfy_ok", {{"version", r.comfy.version}, {"url", r.comfy.url}}) << '\n';
  } else {
    out << "  " << cat.T("status.comfy_ko", {{"url", r.comfy.url}, {"error", friendly(cat, r.comfy.error)}}) << '\n';
  }
  if (r.ollama.ok) {
    out << "  "
        << cat.T("status.ollama_ok", {{"version", r.ollama.version},
                                      {"url", r.ollama.url},
                                      {"count", static_cast<std::int64_t>(r.ollama.models.size())}})
        << '\n';
  } else {
    out << "  " << cat.T("status.ollama_ko", {{"url", r.ollama.url}, {"error", friendly(cat, r.ollama.error)}})
        << '\n';
  }
  out << "\n== " << cat.T("status.caps") << '\n';
  for (const auto& cap : r.capabilities) {
    // Looked up with find, so that printing adds no entry to the settings; an id without an entry
    // counts as not exposed.
    auto exposed = app.cfg.exposed.find(cap.id);
    std::string state = cat.T(exposed != app.cfg.exposed.end() && exposed->second ? "status.exposed" : "status.not_exposed");
    if (!cap.available) state += ", " + cat.T("status.unavailable");
    out << "  " << (cap.available ? "✓" : "·") << ' ' << text::PadRight(cap.id, 14) << ' '
        << capabilityLabel(cat, cap.id) << " — " << state << '\n';
    // What is missing takes precedence: the models are listed only when nothing is missing.
    if (!cap.missing.empty()) {
      out << "      " << cat.T("status.missing", {{"list", text::Join(cap.missing, ", ")}}) << '\n';
    } else if (!cap.models.empty()) {
      out << "      " << cat.T("status.models", {{"list", text::Join(cap.models, ", ")}}) << '\n';
    }
    for (const auto& opt : cap.optional) {
      const std::string name = cat.T("opt." + opt.id);
      if (!opt.model.empty()) {
        out << "      " << cat.T("ui.optional", {{"name", name}, {"model", opt.model}}) << '\n';
      } else {
        out << "      " << cat.T("ui.optional_absent", {{"name", name}}) << '\n';
      }
    }
    const ModelChoice* choice = choiceOf(cap.id);
    if (choice != nullptr && cap.available) {
      // Takes the detected models along with the settings; an empty result prints the catalog's
      // word for none, so the line is still there.
      const auto lent = config::LentModels(app.cfg, cap.id, cap.models);
      const std::string list = lent.empty() ? cat.T("status.none") : text::Join(lent, ", ");
      out << "      " << cat.T(choice->lent_key, {{"list", list}}) << '\n';
    }
  }
  if (app.cfg.paused) out << '\n' << cat.T("status.paused") << '\n';
}

}  // namespace

std::string friendly(const i18n::Catalog& catalog, const std::string& error) {
  // Matches fragments of the text in lower case, and the first hit wins: a message with both
  // "refused" and "timeout" gets the text for refused.
  const std::string lower = text::ToLower(error);
  if (lower.find("refused") != std::string::npos) return catalog.T("err.refused");
  if (lower.find("timeout") != std::string::npos || lower.find("deadline") != std::string::npos)
    return catalog.T("err.timeout");
  // The transfer library says "Could not resolve host" where the standard
  // resolver says "no such host"; both mean the same to the owner.
  if (lower.find("no such host") != std::string::npos || lower.find("could not resolve host") != std::string::npos)
    return catalog.T("err.host");
  return error;
}

std::string capabilityLabel(const i18n::Catalog& catalog, const std::string& id) {
  const capability::Info* info = capability::Find(id);
  return info != nullptr ? catalog.T(info->catalog_key) : catalog.T("cap." + id);
}

std::string formatGB(std::int64_t mib, const std::string& lang) {
  const double gb = static_cast<double>(mib) / 1024.0;
  // 10240 MiB is 10 GB. So 8192 gives "8", 6656 gives "6.5" (or "6,5"), and 24564, about 23.99,
  // rounds to "24". Just below a whole number the decimal stays: 8191 gives "8.0".
  std::string s = (mib % 1024 != 0 && mib < 10240) ? text::Sprintf("%.1f", gb) : text::Sprintf("%.0f", gb);
  if (lang != "en") {
    for (char& c : s) {
      if (c == '.') c = ',';
    }
  }
  return s;
}

int StatusCommand(App& app, Args args) {
  const detect::Report report = detectNow(app.cfg);
  // Only the first argument is looked at, and one other than "--json" still gives the text form.
  if (!args.empty() && args[0] == "--json") {
    json::OrderedJson o = detect::ToJson(report);
    // Started as an object, so that settings without entries give {} and not null.
    json::OrderedJson exposed = json::OrderedJson::object();
    for (const auto& [id, on] : app.cfg.exposed) exposed[id] = on;
    o["exposed"] = std::move(exposed);
    o["ollama_models_exposed"] = app.cfg.ollama_models;
    o["sdxl_models_exposed"] = app.cfg.sdxl_models;
    o["paused"] = app.cfg.paused;
    app.out << json::Dump(o, 2) << '\n';
    return 0;
  }
  printStatus(app, report);
  return 0;
}

int ExposeCommand(App& app, Args args) {
  if (args.empty()) {
    printStatus(app, detectNow(app.cfg));
    return 0;
  }
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
    app.Say(app.err, "expose.usage");
    return 2;
  }
  const std::string& target = args[0];
  const bool on = args[1] == "on";
  // Detection runs before the target is examined, for "off" as well as "on", because the lookup of
  // a plain capability needs the report.
  const detect::Report report = detectNow(app.cfg);

  for (const auto& mp : kModelChoices) {
    // A matching prefix settles the matter: each path below returns, so the target is not tried as
    // a capability id. "ollama:abc" leaves the model "abc".
    if (!target.starts_with(mp.prefix)) continue;
    const std::string model = target.substr(mp.prefix.size());
    const std::string cap_id(capability::Name(mp.capability));
    if (on) {
      auto [cap, found] = report.Capability(cap_id);
      // Only a notice: a model that was not detected can still be turned on. Turning one off skips
      // the test, so a model that is gone can be withdrawn without a remark.
      if (!found || std::find(cap.models.begin(), cap.models.end(), model) == cap.models.end())
        app.Say(app.out, "expose.model_unknown", {{"model", model}});
    }
    config::Config next = app.cfg;
    // A refusal by SetModel returns 2, like a usage error; a failed save returns 1.
    if (auto r = config::SetModel(next, cap_id, model, on); !r.has_value()) {
      app.err << r.error().message() << '\n';
      return 2;
    }
    if (auto r = config::Save(next); !r.has_value()) {
      app.err << r.error().message() << '\n';
      return 1;
    }
    app.cfg = std::move(next);
    app.Say(app.out, on ? "expose.on" : "expose.off", {{"cap", target}});
    return 0;
  }

  auto [cap, found] = report.Capability(target);
  // Unlike an unknown model, an unknown capability stops the command, and the message lists the
  // ids that would do.
  if (!found) {
    app.Say(app.err, "expose.unknown", {{"cap", target}, {"list", detectedIds()}});
    return 2;
  }
  const std::string name = capabilityLabel(app.catalog, cap.id);
  // The owner is told what is missing, but the setting is still saved as asked.
  if (on && !cap.available) {
    app.Say(app.out, "expose.unavailable", {{"cap", name}, {"missing", text::Join(cap.missing, ", ")}});
  }
  config::Config next = app.cfg;
  // Writes an explicit false for "off" instead of removing the entry; printStatus() treats both
  // alike.
  next.exposed[cap.id] = on;
  if (auto r = config::Save(next); !r.has_value()) {
    app.err << r.error().message() << '\n';
    return 1;
  }
  app.cfg = std::move(next);
  app.Say(app.out, on ? "expose.on" : "expose.off", {{"cap", name}});
  return 0;
}

}  // namespace gw::cli
