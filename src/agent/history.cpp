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

constexpr std::size_t kMaxHistoryBytes = 16 << 20;

std::string stamp(std::chrono::system_clock::time_point t) {
  return timefmt::FormatRFC3339(t, platform::ToLocal(t).utc_offset_seconds);
}

Result<void> decodeTime(const json::Json& v, std::chrono::system_clock::time_point& out) {
  std::string text;
  GW_TRY(json::Decode(v, text));
  if (text.empty()) return Ok();
  GW_ASSIGN_OR_RETURN(out, timefmt::ParseRFC3339(text));
  return Ok();
}

constexpr JobStatus kStatuses[] = {JobStatus::kRunning, JobStatus::kDone, JobStatus::kFailed, JobStatus::kCanceled};

Result<void> decodeStatus(const json::Json& v, JobStatus& out) {
  std::string text;
  GW_TRY(json::Decode(v, text));
  const std::optional<JobStatus> status = ParseJobStatus(text);
  if (!status) return Error("json: field \"status\": unknown job status \"" + text + "\"");
  out = *status;
  return Ok();
}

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

// Found by the JSON list reader through argument-dependent lookup.
Result<void> Decode(const json::Json& v, JobView& out) {
  json::ObjectReader r(v);
  r.Field("id", out.id)
      .Field("capability", out.capability)
      .Field("model", out.model)
      .Field("by", out.by)
      .Field("pct", out.pct)
      .Field("step", out.step)
      .Field("error", out.error);
  GW_TRY(r.Status());
  // A status this program never writes makes the record unreadable, as a
  // wrongly typed member does.
  if (const json::Json* status = json::Member(v, "status"); status && !status->is_null()) {
    GW_TRY(decodeStatus(*status, out.status));
  }
  if (const json::Json* started = json::Member(v, "started")) GW_TRY(decodeTime(*started, out.started));
  if (const json::Json* finished = json::Member(v, "finished"); finished && !finished->is_null()) {
    std::chrono::system_clock::time_point t{};
    GW_TRY(decodeTime(*finished, t));
    out.finished = t;
  }
  return Ok();
}

std::string EncodeHistory(const std::vector<JobView>& list) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const JobView& j : list) {
    json::OrderedJson o;
    o["id"] = j.id;
    o["capability"] = j.capability;
    json::PutNonEmpty(o, "model", j.model);
    json::PutNonEmpty(o, "by", j.by);
    o["status"] = Text(j.status);
    o["pct"] = j.pct;
    json::PutNonEmpty(o, "step", j.step);
    json::PutNonEmpty(o, "error", j.error);
    o["started"] = stamp(j.started);
    if (j.finished) o["finished"] = stamp(*j.finished);
    arr.push_back(std::move(o));
  }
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
  if (!json::Decode(*parsed, list).has_value()) return {};
  return list;
}

Result<void> saveHistory(const std::vector<JobView>& list) {
  std::lock_guard lock(g_history_mu);
  GW_ASSIGN_OR_RETURN(std::string path, historyPath());
  if (list.empty()) {
    auto removed = platform::RemoveFile(path);
    if (!removed.has_value() && removed.error().kind() != ErrorKind::NotFound) return removed;
    return Ok();
  }
  GW_TRY(platform::MakeDirs(platform::DirName(path), 0700));
  return platform::WriteFileAtomic(path, EncodeHistory(list), 0600);
}

void pushHistory(std::vector<JobView>& history, JobView view, int max) {
  history.insert(history.begin(), std::move(view));
  const std::size_t keep = max > 0 ? static_cast<std::size_t>(max) : 0;
  if (history.size() > keep) history.resize(keep);
}

}  // namespace gw::agent
