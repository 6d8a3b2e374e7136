// The owner's settings: worker.json in the settings folder.
//
// Every console command loads the settings once at start; the agent keeps a
// copy, changes it and saves it. Load and Save are serialised by the
// module's lock; the other functions work on the caller's record, which the
// caller guards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/site.h"

namespace gw::config {

//! The site's base address. A deployment changes the site here, and the
//! site's domain name shown in the console texts follows it.
inline constexpr std::string_view kDefaultServerURL = kSiteURL;

//! One slot of lending hours. A slot whose end lies before its start runs over
//! midnight into the next day.
struct Slot {
  std::vector<int> days;  //!< 0 = Sunday … 6 = Saturday
  std::string start;      //!< "HH:MM"
  std::string end;        //!< "HH:MM"; "24:00" is the end of the day
  bool operator==(const Slot&) const = default;
};

//! What other accounts see of this client.
struct Visibility {
  bool owner = true;
  bool gpu = true;
  bool models = false;
  bool state = true;
  bool operator==(const Visibility&) const = default;
};

//! The limits of text jobs as announced to the hub.
struct TextLimits {
  int max_ctx = 0;
  int max_tokens = 0;
  int max_seconds = 0;
  bool operator==(const TextLimits&) const = default;
};

//! The settings record; fields in the order of the keys in the file.
struct Config {
  std::string lang = "fr-CA";
  std::string comfy_url = "http://127.0.0.1:8188";
  std::string ollama_url = "http://127.0.0.1:11434";
  std::string server_url = std::string(kDefaultServerURL);
  std::string hub_url;                  //!< left out when empty
  std::map<std::string, bool> exposed;  //!< capability id → lent
  std::vector<std::string> ollama_models;
  std::vector<std::string> sdxl_models;
  bool autostart = false;
  bool start_silent = false;
  bool paused = false;
  std::vector<Slot> schedule;  //!< empty: lending at all times
  std::string policy = "mine_first";
  std::optional<bool> mine_first;  //!< older form of the policy; read once, never written
  int max_jobs = 1;
  bool pause_when_busy = true;
  int busy_util_pct = 30;
  int history_max = 200;
  bool auto_update = true;
  int text_ctx_max = 16384;
  int text_tokens_max = 16384;
  int text_seconds_max = 900;
  Visibility visibility;
  std::string token;       //!< left out when empty; never shown
  std::int64_t worker_id = 0;  //!< left out when 0
  std::string owner;       //!< left out when empty

  bool Linked() const { return !token.empty(); }
  bool operator==(const Config&) const = default;
};

Config Default();

//! The settings folder: $GAVRIK_WORKER_DIR when set and not empty, else the
//! user configuration folder joined with "Gavrik".
Result<std::string> Dir();
//! The settings file inside Dir().
Result<std::string> Path();

//! The outcome of Load: always a usable record, plus the error, if any.
struct Loaded {
  Config config;
  std::optional<Error> error;
};

//! Reads the settings file. A missing file gives the defaults and no error;
//! an unreadable or undecodable file the defaults and the error; an invalid
//! one the record as read and the validation error.
Loaded Load();

//! Validates, then writes the file atomically (0600, folder 0700). A failure
//! leaves the previous file as it was. Sorts the model lists of `cfg`.
Result<void> Save(Config& cfg);

//! The first rule the record breaks, with its French text.
Result<void> Validate(const Config& cfg);

//! Adds (`on`) or removes one model in the list the capability's models are
//! chosen in. Does not save.
Result<void> SetModel(Config& cfg, const std::string& capability, const std::string& model, bool on);

//! The models of `available` that the owner lends for the capability, in the
//! owner's order; `available` unchanged for capabilities without a choice.
std::vector<std::string> LentModels(const Config& cfg, const std::string& capability,
                                    const std::vector<std::string>& available);

//! Whether the owner chooses the capability's models (`chooses_models` of
//! core/capability.h).
bool ChoosesModels(const std::string& capability);

TextLimits GetTextLimits(const Config& cfg);

//! The record as the settings file holds it (two-space JSON, keys in field
//! order, mapping keys sorted, final line feed); `with_token` false leaves the
//! token out, for showing.
std::string Encode(const Config& cfg, bool with_token = true);

//! A whole time "HH:MM" with hours 0-24 and minutes 0-59, 24 only with 00.
bool ValidTime(const std::string& hhmm);

}  // namespace gw::config
