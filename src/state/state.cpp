#include "state/state.h"

#include <algorithm>
#include <ctime>

#include "core/text.h"

namespace gw::state {

namespace {

// Hours and minutes that cannot be read count as 0, so a malformed slot
// degrades to an odd range instead of failing the whole decision.
int readPart(std::string_view s) {
  auto v = text::ParseInt(s);
  if (!v.has_value()) return 0;
  // Keep absurd values from overflowing the minute arithmetic.
  if (*v > 1'000'000 || *v < -1'000'000) return 0;
  return static_cast<int>(*v);
}

bool localTime(std::chrono::system_clock::time_point t, std::tm& out) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
#ifdef _WIN32
  return localtime_s(&out, &tt) == 0;
#else
  return localtime_r(&tt, &out) != nullptr;
#endif
}

}  // namespace

int minutes(std::string_view hhmm) {
  const auto colon = hhmm.find(':');
  if (colon == std::string_view::npos) return readPart(hhmm) * 60;
  return readPart(hhmm.substr(0, colon)) * 60 + readPart(hhmm.substr(colon + 1));
}

bool InSchedule(const std::vector<config::Slot>& slots, int weekday, int minute_of_day) {
  if (slots.empty()) return true;
  for (const auto& slot : slots) {
    const int s = minutes(slot.start);
    const int e = minutes(slot.end);
    for (const int d : slot.days) {
      if (e < s) {
        // Over midnight: the evening of day d, then the morning after it.
        if ((d == weekday && minute_of_day >= s) || (((d + 1) % 7) == weekday && minute_of_day < e)) return true;
      } else if (d == weekday && s <= minute_of_day && minute_of_day < e) {
        return true;
      }
    }
  }
  return false;
}

bool InSchedule(const std::vector<config::Slot>& slots, std::chrono::system_clock::time_point t) {
  if (slots.empty()) return true;
  std::tm tm{};
  if (!localTime(t, tm)) return false;
  return InSchedule(slots, tm.tm_wday, tm.tm_hour * 60 + tm.tm_min);
}

bool anyExposed(const config::Config& cfg, const Resources& res) {
  for (const auto& cap : res.capabilities) {
    if (!cap.available) continue;
    const auto it = cfg.exposed.find(cap.id);
    if (it == cfg.exposed.end() || !it->second) continue;
    if (config::ChoosesModels(cap.id) && config::LentModels(cfg, cap.id, cap.models).empty()) continue;
    return true;
  }
  return false;
}

Lending Tracker::Evaluate(const config::Config& cfg, const Resources& res, std::chrono::system_clock::time_point now,
                          bool job_running) {
  bool busy = false;
  if (!cfg.pause_when_busy || job_running) {
    busy_streak_ = 0;
  } else {
    bool over = false;
    for (const int util : res.gpu_utilization) {
      if (util >= cfg.busy_util_pct) over = true;
    }
    // Capped: only "two or more" matters, and a card busy for years must not overflow.
    busy_streak_ = over ? std::min(busy_streak_ + 1, 1 << 20) : 0;
    busy = busy_streak_ >= 2;
  }
  if (cfg.paused) return {false, std::string(kPaused)};
  if (!InSchedule(cfg.schedule, now)) return {false, std::string(kSchedule)};
  if (!anyExposed(cfg, res)) return {false, std::string(kNothing)};
  if (busy) return {false, std::string(kBusy)};
  return {true, std::string(kReady)};
}

}  // namespace gw::state
