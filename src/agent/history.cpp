/*
 * Turns the list of job records into JSON text and back, and keeps that text in one file under the
 * settings folder. Saving encodes the whole list and replaces the file, so callers hold the list
 * in memory, add to its front and save it again. Loading runs the other way, from bytes to JSON to
 * records, through the same field table that writing uses.
 */
#include "agent/history.h"

#include <mutex>

#include "config/config.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace gw::agent {

namespace {

// Serialises the saves made within the process.
std::mutex g_history_mu;

// 16 << 20 is 16,777,216 bytes, the limit passed when the file is read.
constexpr std::size_t kMaxHistoryBytes = 16 << 20;

std::string stamp(std::chrono::system_clock::time_point t) {
  return timefmt::FormatRFC3339(t, platform::ToLocal(t).utc_offset_seconds);
}

using TimePoint = std::chrono::system_clock::time_point;

// An empty text succeeds and leaves `out` as the caller set it; only a non-empty text has to
// parse.
Result<void> decodeTime(const json::Json& v, TimePoint& out) {
  std::string text;
  GW_TRY(json::Decode(v, text));
  if (text.empty()) return Ok();
  GW_ASSIGN_OR_RETURN(out, timefmt::ParseRFC3339(text));
  return Ok();
}

// ParseJobStatus searches this list, so a new status must be added here as well as in Text, or its
// written word could not be read back.
constexpr JobStatus kStatuses[] = {JobStatus::kRunning, JobStatus::kDone, JobStatus::kFailed, JobStatus::kCanceled};

// A status this program never writes makes the record unreadable, as a
// wrongly typed member does.
struct StatusText {
  static json::OrderedJson Write(JobStatus status) { return Text(status); }
  static Result<void> Read(const json::Json& v, JobStatus& out) {
    // A null keeps the value already in `out`, which is kRunning for a fresh JobView.
    if (v.is_null()) return Ok();
    std::string text;
    GW_TRY(json::Decode(v, text));
    const std::optional<JobStatus> status = ParseJobStatus(text);
    if (!status) return Error("unknown job status \"" + text + "\"");
    out = *status;
    return Ok();
  }
};

// Times in local time with their offset, as the console shows them.
struct LocalTime {
  static json::OrderedJson Write(TimePoint t) { return stamp(t); }
  // Dereferences without a check, so it relies on the IfEmpty::Omit of "finished" to keep an unset
  // time from getting here.
  static json::OrderedJson Write(const std::optional<TimePoint>& t) { return stamp(*t); }
  static Result<void> Read(const json::Json& v, TimePoint& out) { return decodeTime(v, out); }
  static Result<void> Read(const json::Json& v, std::optional<TimePoint>& out) {
    if (v.is_null()) return Ok();
    // Decoding into a local leaves `out` untouched when the text doesn't parse.
    TimePoint t{};
    GW_TRY(decodeTime(v, t));
    out = t;
    return Ok();
  }
};

}  // namespace

std::string_view Text(JobStatus status) {
  switch (status) {
    case JobStatus::kRunning: return "running";
    case JobStatus::kDone: return "done";
    case JobStatus::kFailed: return "failed";
    case JobStatus::kCanceled: return "canceled";
  }
  return "";
}

std::optional<JobStatus> ParseJobStatus(std::string_view text) {
  for (const JobStatus s : kStatuses) {
    if (Text(s) == text) return s;
  }
  return std::nullopt;
}

using json::Field;
using json::IfEmpty;

constexpr auto JsonFields(const JobView*) {
  // The quoted names are the file format: renaming one loses that value in files already saved.
  return json::Record<JobView>(
      json::Reading::Strict, Field("id", &JobView::id), Field("capability", &JobView::capability),
      Field("model", &JobView::model, IfEmpty::Omit), Field("by", &JobView::by, IfEmpty::Omit),
      json::FieldWith<StatusText>("status", &JobView::status), Field("pct", &JobView::pct),
      Field("step", &JobView::step, IfEmpty::Omit), Field("error", &JobView::error, IfEmpty::Omit),
      json::FieldWith<LocalTime>("started", &JobView::started),
      json::FieldWith<LocalTime>("finished", &JobView::finished, IfEmpty::Omit));
}

std::string EncodeHistory(const std::vector<JobView>& list) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const JobView& j : list) arr.push_back(json::Write(j));
  return json::Dump(arr);
}

Result<std::string> historyPath() {
  GW_ASSIGN_OR_RETURN(std::string dir, config::Dir());
  return platform::JoinPath(dir, "history.json");
}

std::vector<JobView> LoadHistory() {
  auto path = historyPath();
  if (!path.has_value()) return {};
  auto data = platform::ReadFile(*path, kMaxHistoryBytes);
  if (!data.has_value()) return {};
  auto parsed = json::Parse(*data);
  if (!parsed.has_value()) return {};
  std::vector<JobView> list;
  // One unreadable record empties the whole result, so a partly filled list never reaches the
  // caller.
  if (!json::Decode(*parsed, list).has_value()) return {};
  return list;
}

Result<void> saveHistory(const std::vector<JobView>& list) {
  // Held until the write or removal ends, so two saves can't interleave.
  std::lock_guard lock(g_history_mu);
  GW_ASSIGN_OR_RETURN(std::string path, historyPath());
  if (list.empty()) {
    auto removed = platform::RemoveFile(path);
    // A file that is already gone counts as success, so clearing twice works.
    if (!removed.has_value() && removed.error().kind() != ErrorKind::NotFound) return removed;
    return Ok();
  }
  GW_TRY(platform::MakeDirs(platform::DirName(path), 0700));
  return platform::WriteFileAtomic(path, EncodeHistory(list), 0600);
}

void pushHistory(std::vector<JobView>& history, JobView view, int max) {
  history.insert(history.begin(), std::move(view));
  // A negative `max` must become 0 before the cast, or it would wrap to a huge size and nothing
  // would be cut. With max 3 and three entries, the insert makes four and the resize drops the
  // last, which is the oldest.
  const std::size_t keep = max > 0 ? static_cast<std::size_t>(max) : 0;
  if (history.size() > keep) history.resize(keep);
}

}  // namespace gw::agent
