/*
 * Checks the rules that decide whether a machine is ready to lend and which single reason it
 * reports. The smaller rules come first: clock text to minutes, weekly slots, and whether
 * something exposed can really be used. The Tracker tests then pass whole configurations and GPU
 * readings to Evaluate. A Tracker remembers its busy streak between calls, so the number and order
 * of calls matter and each case starts with a new one.
 */
#include "state/state.h"

#include <ctime>

#include <gtest/gtest.h>

namespace gw::state {
namespace {

using Clock = std::chrono::system_clock;

// A point in local time, so the tests hold in any time zone.
Clock::time_point local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 lets mktime work out whether daylight saving applies on that date; a fixed 0 could move
  // summer times by an hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The busy sequences below are built around the threshold of 30. One capability is exposed so that
// "nothing" is not the answer unless a test clears the map.
config::Config lendingConfig() {
  config::Config cfg = config::Default();
  cfg.exposed = {{"bg_removal", true}};
  cfg.pause_when_busy = true;
  cfg.busy_util_pct = 30;
  return cfg;
}

// Each number in util is one card's load. bg_removal is the capability lendingConfig exposes; text
// is available but not exposed there.
Resources resources(std::vector<int> util) {
  Resources r;
  r.gpu_utilization = std::move(util);
  r.capabilities = {{"bg_removal", true, {"rmbg"}}, {"text", true, {"llama3"}}};
  return r;
}

// The two sides of the colon are read separately, and one that is not a number counts as 0:
// "xx:15" gives 15 and "10:yy" gives 600. "7:5" is 7 * 60 + 5 = 425. "1:2:3" gives 60, since "2:3"
// is no number. "24:00" gives 1440, one past the day's last minute, so that a slot can end at
// midnight.
TEST(Minutes, Table) {
  const struct {
    const char* in;
    int want;
  } cases[] = {
      {"00:00", 0}, {"08:30", 510}, {"24:00", 1440}, {"7:5", 425}, {"xx:15", 15},
      {"10:yy", 600}, {"", 0},      {"12", 720},     {"1:2:3", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(minutes(c.in), c.want);
  }
}

// Weekdays run from 0 for Sunday to 6 for Saturday, and minutes count from midnight. A slot that
// ends earlier than it starts runs over midnight and belongs to the day it starts on.
TEST(InSchedule, Table) {
  // Covers Friday from minute 1320 and Saturday below minute 120, so Saturday 01:59 (119) is in
  // and 02:00 (120) is out.
  const std::vector<config::Slot> friday_night = {{{5}, "22:00", "02:00"}};
  const std::vector<config::Slot> weekdays = {{{1, 2, 3, 4, 5}, "08:00", "18:00"}};
  const std::vector<config::Slot> saturday_evening = {{{6}, "20:00", "24:00"}};
  const std::vector<config::Slot> empty_slot = {{{0, 1, 2, 3, 4, 5, 6}, "08:00", "08:00"}};
  // The start day is 6, Saturday, and the tail falls on day 0. Stepping back one day from 0 must
  // therefore give 6, not -1.
  const std::vector<config::Slot> sunday_night = {{{6}, "23:00", "01:00"}};
  const struct {
    const char* name;
    // Points at the lists above, which several cases share.
    const std::vector<config::Slot>* slots;
    int weekday;
    int minute;
    bool want;
  } cases[] = {
      {"friday 23:30 in an over-midnight slot", &friday_night, 5, 23 * 60 + 30, true},
      {"saturday 01:59 in the tail", &friday_night, 6, 60 + 59, true},
      {"saturday 02:00 past the end", &friday_night, 6, 120, false},
      {"friday 21:59 before the start", &friday_night, 5, 21 * 60 + 59, false},
      {"friday 01:00 belongs to thursday's night", &friday_night, 5, 60, false},
      {"saturday 23:00 is not a start day", &friday_night, 6, 23 * 60, false},
      {"weekday start is inclusive", &weekdays, 1, 8 * 60, true},
      {"weekday end is exclusive", &weekdays, 1, 18 * 60, false},
      {"sunday outside weekdays", &weekdays, 0, 12 * 60, false},
      {"24:00 covers up to midnight", &saturday_evening, 6, 23 * 60 + 59, true},
      {"equal start and end never match", &empty_slot, 3, 8 * 60, false},
      {"saturday night wraps to sunday", &sunday_night, 0, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InSchedule(*c.slots, c.weekday, c.minute), c.want);
  }
  // No slots at all means no restriction, not a schedule that is always closed.
  EXPECT_TRUE(InSchedule({}, 3, 0));
}

TEST(InSchedule, ReadsLocalTime) {
  // 2026-12-18 is a Friday.
  const std::vector<config::Slot> friday_night = {{{5}, "22:00", "02:00"}};
  EXPECT_TRUE(InSchedule(friday_night, local(2026, 12, 18, 23, 30)));
  // The moment is already Saturday, minute 119, in local time; the match comes from the tail of
  // the slot that began on Friday.
  EXPECT_TRUE(InSchedule(friday_night, local(2026, 12, 19, 1, 59)));
  EXPECT_FALSE(InSchedule(friday_night, local(2026, 12, 19, 2, 0)));
  EXPECT_FALSE(InSchedule(friday_night, local(2026, 12, 18, 21, 59)));
  EXPECT_TRUE(InSchedule({}, local(2026, 12, 18, 21, 59)));
}

// A capability counts when it is both exposed and available. Text needs one thing more: an
// installed model must also be listed in ollama_models. In the "second capability counts" case
// text fails that test and audio still gives true, so the search must go on past a failing entry.
TEST(AnyExposed, Table) {
  const struct {
    const char* name;
    std::map<std::string, bool> exposed;
    std::vector<std::string> ollama_models;
    std::vector<CapabilityView> caps;
    bool want;
  } cases[] = {
      {"exposed and available", {{"audio", true}}, {}, {{"audio", true, {}}}, true},
      {"exposed but unavailable", {{"audio", true}}, {}, {{"audio", false, {}}}, false},
      {"available but not exposed", {{"audio", false}}, {}, {{"audio", true, {}}}, false},
      {"text without a lent model installed", {{"text", true}}, {"mistral"}, {{"text", true, {"llama3"}}}, false},
      {"text with a lent model installed", {{"text", true}}, {"llama3"}, {{"text", true, {"llama3"}}}, true},
      {"second capability counts", {{"text", true}, {"audio", true}}, {}, {{"text", true, {"llama3"}}, {"audio", true, {}}},
       true},
      {"no capabilities", {{"audio", true}}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    cfg.exposed = c.exposed;
    cfg.ollama_models = c.ollama_models;
    Resources res;
    res.capabilities = c.caps;
    EXPECT_EQ(anyExposed(cfg, res), c.want);
  }
}

// Busy takes two readings in a row with some card at 30 or more. For 30, 29, 30, 95 the streak
// goes 1, 0, 1, 2, so only the last is busy. The streak belongs to the machine, not to a card: 50
// on the second card and then 60 on the first make two.
TEST(Evaluate, BusyStreakSequences) {
  const auto now = local(2026, 12, 16, 12, 0);
  const struct {
    const char* name;
    bool pause_when_busy;
    bool job_running;
    std::vector<std::vector<int>> readings;  // one card list per evaluation
    // One reason for each reading, matched by index, so both lists must have the same length.
    std::vector<const char*> want;
  } cases[] = {
      {"two readings at the threshold", true, false, {{30}, {30}, {30}}, {"ready", "busy", "busy"}},
      {"a reading under it resets", true, false, {{30}, {29}, {30}, {95}}, {"ready", "ready", "ready", "busy"}},
      {"any card counts", true, false, {{0, 50}, {60, 0}}, {"ready", "busy"}},
      {"no cards never busy", true, false, {{}, {}, {}}, {"ready", "ready", "ready"}},
      {"own job running", true, true, {{100}, {100}, {100}}, {"ready", "ready", "ready"}},
      {"pause_when_busy off", false, false, {{100}, {100}}, {"ready", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = lendingConfig();
    cfg.pause_when_busy = c.pause_when_busy;
    // Shared by the readings of one case only; a streak carried over would make the next case busy
    // too early.
    Tracker tracker;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE(i);
      const Lending got = tracker.Evaluate(cfg, resources(c.readings[i]), now, c.job_running);
      EXPECT_EQ(got.reason, c.want[i]);
      // The std::string is needed: comparing two const char* would compare addresses, not text.
      EXPECT_EQ(got.ready, std::string(c.want[i]) == "ready");
    }
  }
}

// Every case has a busy card, so each reason is seen winning over "busy". The order is paused,
// schedule, nothing, busy.
TEST(Evaluate, Precedence) {
  const auto now = local(2026, 12, 16, 12, 0);  // a Wednesday, noon
  // Day 3 is the right weekday, but noon is past 09:00, so only the hour puts the test out of
  // schedule.
  const std::vector<config::Slot> mornings = {{{3}, "06:00", "09:00"}};
  const struct {
    const char* name;
    bool paused;
    bool out_of_hours;
    bool nothing_exposed;
    const char* want;
  } cases[] = {
      {"paused and busy", true, false, false, "paused"},
      {"paused, out of hours, nothing exposed", true, true, true, "paused"},
      {"out of hours and busy", false, true, false, "schedule"},
      {"busy with nothing exposed", false, false, true, "nothing"},
      {"busy alone", false, false, false, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = lendingConfig();
    cfg.paused = c.paused;
    if (c.out_of_hours) cfg.schedule = mornings;
    if (c.nothing_exposed) cfg.exposed.clear();
    Tracker tracker;
    // The streak counts while paused or out of hours too: the second
    // evaluation sees a busy card whatever else holds.
    (void)tracker.Evaluate(cfg, resources({100}), now, false);
    const Lending got = tracker.Evaluate(cfg, resources({100}), now, false);
    // The extra parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(got, (Lending{false, c.want}));
    EXPECT_EQ(tracker.busy_streak(), 2);
  }
}

}  // namespace
}  // namespace gw::state
