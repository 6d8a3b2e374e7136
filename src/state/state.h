// Whether the client lends its card right now, and why not.
//
// The decision combines the owner's settings (pause, lending hours, what is
// exposed, the busy threshold), what the last detection found (capabilities,
// card usage) and whether a job of this client is running. Everything here is
// a pure function of its inputs except the tracker's busy streak, which the
// agent keeps for its lifetime and guards with its own lock. Times are passed
// in, never read from a clock, so that callers and tests choose them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace gw::state {

// Lending reasons.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kSchedule = "schedule";
inline constexpr std::string_view kNothing = "nothing";
inline constexpr std::string_view kBusy = "busy";

struct Lending {
  bool ready = false;
  std::string reason;
  bool operator==(const Lending&) const = default;
};

//! One capability as the detection found it.
struct CapabilityView {
  std::string id;
  bool available = false;
  std::vector<std::string> models;  //!< installed models usable by it
};

//! What the lending state reads of one detection run. The agent fills it
//! from its detection report.
struct Resources {
  std::vector<int> gpu_utilization;          //!< percent, one per card
  std::vector<CapabilityView> capabilities;  //!< in report order
};

class Tracker {
 public:
  //! Decides the lending state at `now` and counts the busy streak: a card
  //! at or over the owner's threshold in two evaluations running (with no job
  //! of this client running) makes the client "busy". The streak is counted
  //! first, also while paused or outside the lending hours. In order of
  //! precedence the result is paused, schedule, nothing, busy, ready.
  Lending Evaluate(const config::Config& cfg, const Resources& res, std::chrono::system_clock::time_point now,
                   bool job_running);

  int busy_streak() const { return busy_streak_; }

 private:
  int busy_streak_ = 0;
};

//! Whether the local time `t` lies in one of the slots; always true without
//! slots. A slot whose end lies before its start runs over midnight into the
//! next day; an end of "24:00" is the end of the day; a slot whose start
//! equals its end never matches.
bool InSchedule(const std::vector<config::Slot>& slots, std::chrono::system_clock::time_point t);
//! The same for a weekday (0 = Sunday … 6 = Saturday) and a minute of the
//! day (hour × 60 + minute), both already in local time.
bool InSchedule(const std::vector<config::Slot>& slots, int weekday, int minute_of_day);

//! Whether some capability is available, exposed, and, where the owner
//! chooses its models, has at least one lent model installed.
bool anyExposed(const config::Config& cfg, const Resources& res);

//! Minutes since midnight of "HH:MM"; a part that is not a whole number
//! counts as 0.
int minutes(std::string_view hhmm);

}  // namespace gw::state
