// The short history of finished jobs, kept in history.json beside the
// settings file, newest first. It holds no job content: only what ran, for
// whom, with which model, how it ended and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace gw::agent {

//! How a job stands: running, then done, failed or canceled.
enum class JobStatus : std::uint8_t { kRunning, kDone, kFailed, kCanceled };

//! The status's word in the history file and the catalog ("job." + word):
//! "running", "done", "failed", "canceled".
std::string_view Text(JobStatus status);
//! The status of a word of Text; none for any other text.
std::optional<JobStatus> ParseJobStatus(std::string_view text);

//! One job, running or finished; also the record of the history file.
struct JobView {
  std::int64_t id = 0;
  std::string capability;  //!< the wire id (core/capability.h)
  std::string model;       //!< left out when empty
  std::string by;          //!< left out when empty
  JobStatus status = JobStatus::kRunning;
  int pct = 0;
  std::string step;   //!< left out when empty
  std::string error;  //!< left out when empty
  std::chrono::system_clock::time_point started{};
  std::optional<std::chrono::system_clock::time_point> finished;  //!< left out when not set
  bool operator==(const JobView&) const = default;
};

//! The settings folder joined with "history.json".
Result<std::string> historyPath();
//! The file's records; empty when the file is missing, unreadable or broken.
std::vector<JobView> LoadHistory();
//! Writes the list (compact JSON, no final line feed) atomically, or removes
//! the file when the list is empty.
Result<void> saveHistory(const std::vector<JobView>& list);

//! The JSON text of a list of views, as the history file holds it.
std::string EncodeHistory(const std::vector<JobView>& list);
//! Puts `view` in front and cuts the list to `max` entries (none when max <= 0).
void pushHistory(std::vector<JobView>& history, JobView view, int max);

}  // namespace gw::agent
