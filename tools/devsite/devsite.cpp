/*
 * Ties simulated services and a loopback page server together through one table of job records. A
 * watcher thread works in rounds about 100 ms apart: it looks for new pairing requests, folds the
 * worker's new messages into the records, then sends queued jobs for which there is room. Page
 * requests and the public methods read or change the same records under `mu`, so submitting only
 * queues a job and a later round sends it. Files the worker uploaded are copied to the results
 * folder once its done message names them, and the page server reads them from there. Pairing
 * codes have a second lock, which may be taken while `mu` is held.
 */
#include "devsite.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/text.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "support/fake_comfy.h"
#include "support/fake_ollama.h"
#include "support/loopback_server.h"

namespace gw::devsite {

using json::Json;
using json::OrderedJson;
using testing::HttpRequest;
using testing::HttpResponse;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFilesPrefix = "/api/worker/files/";
constexpr const char* kSamplePhoto = "/api/worker/files/samples/photo.png";
constexpr const char* kSampleFigurine = "/api/worker/files/samples/figurine.glb";
constexpr const char* kSampleFigurinePicture = "/api/worker/files/samples/figurine.png";
constexpr std::int64_t kWorkerId = 42;
constexpr const char* kOwner = "dev";
// Read limit for one page or three.js file, 16,777,216 bytes. Result files use a larger limit of
// their own in resultFile.
constexpr std::size_t kMaxStatic = 16u << 20;

std::int64_t epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The match is on the whole string, so a type with parameters, such as "text/plain;
// charset=utf-8", gets "bin" and not "txt".
std::string extensionOf(const std::string& content_type) {
  static const std::map<std::string, std::string> kinds = {
      {"image/jpeg", "jpg"},  {"image/png", "png"},         {"audio/mpeg", "mp3"}, {"model/gltf-binary", "glb"},
      {"image/webp", "webp"}, {"application/json", "json"}, {"text/plain", "txt"}};
  auto it = kinds.find(content_type);
  return it == kinds.end() ? "bin" : it->second;
}

// Goes by the text after the last dot, compared case-sensitively: "app.js" is text/javascript,
// while "A.PNG" falls back to application/octet-stream. The transparent std::less<> lets the
// lookup take a string_view without building a string.
std::string contentTypeOf(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kinds = {{".html", "text/html; charset=utf-8"},
                                                                        {".js", "text/javascript"},
                                                                        {".mjs", "text/javascript"},
                                                                        {".css", "text/css"},
                                                                        {".json", "application/json"},
                                                                        {".png", "image/png"},
                                                                        {".jpg", "image/jpeg"},
                                                                        {".mp3", "audio/mpeg"},
                                                                        {".glb", "model/gltf-binary"},
                                                                        {".svg", "image/svg+xml"}};
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kinds.find(path.substr(dot));
  return it == kinds.end() ? "application/octet-stream" : it->second;
}

// A path below a served folder: plain segments only, nothing that could
// climb out of it or name a drive.
bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.size() > 300) return false;
  std::size_t start = 0;
  // The comparison includes the end of the string so that a trailing slash is seen: for "a/" the
  // second pass starts at 2, finds an empty segment and refuses the path. With a plain less-than,
  // "a/" would pass.
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      // An allow list, so a backslash, a colon, a percent sign and a space are refused without
      // being named. Dots are allowed inside a segment; the check above has already refused "."
      // and "..".
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Joins one segment at a time so that JoinPath, not the URL's slashes, decides the separator. It
// checks nothing itself: serveFile runs safeRelative on the path first.
std::string joinRelative(std::string dir, std::string_view rel) {
  std::size_t start = 0;
  while (start < rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    dir = platform::JoinPath(dir, rel.substr(start, end - start));
    start = end + 1;
  }
  return dir;
}

HttpResponse jsonAnswer(const Json& body, int status = 200) { return HttpResponse::Json(body.dump(), status); }
HttpResponse errorAnswer(int status, const std::string& message) {
  return jsonAnswer(Json{{"error", message}}, status);
}

// Four draws, each padded to eight hex digits, give "dev-" and 32 digits, 36 characters in all.
// Without the padding the length would vary with the values drawn.
std::string randomToken() {
  std::random_device rd;
  std::string out = "dev-";
  for (int i = 0; i < 4; ++i) out += text::Sprintf("%08x", rd());
  return out;
}

// One upload of a finished job. Its position in JobRecord::files is the index used in the page's
// result URLs, so the order must not change once the job has ended. A field stays empty when the
// upload lacked the matching part.
struct ResultFile {
  std::int64_t file_id = 0;
  std::string type;
  std::size_t size = 0;
  std::string name;  // in the job's results folder
  std::string path;
  std::string thumb_type;
  std::string thumb_path;
  std::string meta;
};

// The state moves from queued to sent, running and then done or failed. The one step back is from
// sent to queued, when the send did not succeed. Records are kept for the life of the site, so an
// id stays valid once given out.
struct JobRecord {
  std::int64_t id = 0;
  std::string capability;
  std::string params;
  std::string by;
  std::string state = "queued";  // queued, sent, running, done, failed
  int pct = 0;
  std::string step;
  std::string text;
  std::string error;
  bool retry = false;
  std::vector<ResultFile> files;
  std::chrono::system_clock::time_point submitted{};
  // Start of the time shown for the job; the wait in the queue is not counted.
  std::optional<std::chrono::system_clock::time_point> sent;
  std::optional<std::chrono::system_clock::time_point> ended;

  bool Ended() const { return state == "done" || state == "failed"; }
};

// For these capabilities the text of the done message is the answer itself. For the others it is
// JSON that lists the ids of uploaded files.
bool textKind(const std::string& capability) { return capability == "text" || capability == "vision"; }

}  // namespace

// Members are destroyed in reverse order, so `page`, whose handlers use nearly everything above
// it, has to stay last. The handlers and callbacks hold a reference to this object, which works
// because it sits on the heap and does not move.
struct DevSite::Impl {
  explicit Impl(Options o) : opt(std::move(o)), comfy(serverOptions()), ollama(serverOptions()) {}

  static testing::LoopbackOptions serverOptions() {
    testing::LoopbackOptions lo;
    lo.max_requests = 100000000;
    return lo;
  }

  Options opt;
  testing::FakeSite site;
  testing::FakeComfy comfy;
  testing::FakeOllama ollama;
  std::string photo;
  std::string figurine;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;                   // guarded by mu
  std::map<std::int64_t, JobRecord> jobs;  // guarded by mu
  // Ids only grow, so the order of the map is also the order of submission. Dispatching, the
  // page's list and submit's return value rely on this.
  std::int64_t next_id = 101;              // guarded by mu
  std::int64_t next_upload = 1;            // guarded by mu
  // The worker as the hub sees it.
  Json announcement;                                     // guarded by mu; last "hello" or "status"
  std::string announcement_type;                         // guarded by mu
  std::chrono::system_clock::time_point announced_at{};  // guarded by mu
  int announced_session = 0;                             // guarded by mu
  bool online = false;                                   // guarded by mu
  // Index of the first message not yet handled. It needs no lock because the watcher thread alone
  // uses it.
  std::size_t messages_seen = 0;                         // watcher only
  // Pairing.
  std::size_t starts_seen = 0;                            // guarded by mu
  bool pairing_pending = false;                           // guarded by mu
  std::chrono::steady_clock::time_point pairing_since{};  // guarded by mu
  // The codes of the latest pairing start; under their own lock, as the site
  // asks for them under its lock.
  mutable std::mutex codes_mu;
  int pair_round = 0;               // guarded by codes_mu
  std::string user_code;            // guarded by codes_mu
  // One entry for each approval. The page shows the worker as linked as soon as there is one.
  std::vector<std::string> tokens;  // guarded by mu

  std::thread watcher;
  std::unique_ptr<testing::LoopbackServer> page;  // stops first

  // The caller must hold `mu`. The site is called while it is held, so code that the site runs
  // under its own lock must not take `mu`, or the two threads could wait for each other.
  bool approveLocked() {
    if (!pairing_pending) return false;
    const std::string token = randomToken();
    tokens.push_back(token);
    site.Approve(token, kWorkerId, kOwner);
    pairing_pending = false;
    return true;
  }

  // Detects a new pairing by the count of start requests having grown since the last round.
  // Several starts within one round become one pending pairing, and a new start while one is
  // pending restarts the delay.
  void watchPairing() {
    const std::size_t starts = site.Requests("/api/worker/pair/start").size();
    std::lock_guard lock(mu);
    if (starts > starts_seen) {
      starts_seen = starts;
      pairing_pending = true;
      pairing_since = std::chrono::steady_clock::now();
    }
    // Approval comes in the first round after the delay has passed, so with 3000 ms it can be a
    // little late. The steady clock keeps a change of the system time from moving it.
    if (pairing_pending && opt.approve_after.count() > 0 &&
        std::chrono::steady_clock::now() - pairing_since >= opt.approve_after) {
      approveLocked();
    }
  }

  // Copies the uploaded files of a finished job into its results folder.
  std::vector<ResultFile> collect(std::int64_t job_id, const std::string& done_text) {
    // Expects text of the form {"files":[5,6]}. Anything else yields an empty list and creates no
    // folder, and the job still ends as done.
    std::vector<ResultFile> out;
    auto parsed = json::Parse(done_text);
    if (!parsed.has_value() || !parsed->is_object() || !parsed->contains("files") || !(*parsed)["files"].is_array()) {
      return out;
    }
    const auto uploads = site.Uploads();
    const std::string folder =
        platform::JoinPath(ResultsDir(), text::Sprintf("job-%lld", static_cast<long long>(job_id)));
    (void)platform::MakeDirs(folder);
    int n = 0;
    // Results follow the order of the ids in the message, not the order in which the uploads
    // arrived.
    for (const auto& id : (*parsed)["files"]) {
      if (!id.is_number_integer()) continue;
      for (const auto& up : uploads) {
        if (up.file_id != id.get<std::int64_t>()) continue;
        ResultFile f;
        f.file_id = up.file_id;
        // Counts matched uploads and not listed ids, so an id without an upload leaves no gap:
        // with [5,9,6] and no upload 9, the files are result-1 and result-2.
        ++n;
        for (const auto& part : up.parts) {
          if (part.name == "file") {
            f.type = part.content_type;
            f.size = part.data.size();
            f.name = text::Sprintf("result-%d.%s", n, extensionOf(part.content_type).c_str());
            f.path = platform::JoinPath(folder, f.name);
            (void)platform::WriteFile(f.path, part.data, 0644);
          } else if (part.name == "thumb") {
            f.thumb_type = part.content_type;
            f.thumb_path = platform::JoinPath(
                folder, text::Sprintf("result-%d-thumb.%s", n, extensionOf(part.content_type).c_str()));
            (void)platform::WriteFile(f.thumb_path, part.data, 0644);
          } else if (part.name == "meta") {
            f.meta = part.data;
          }
        }
        out.push_back(std::move(f));
      }
    }
    return out;
  }

  // Runs on the watcher thread and must be entered without `mu`, which it takes itself where
  // needed. A message whose data cannot be decoded is dropped, except that a bad announcement
  // clears the previous one.
  void handle(const testing::HubMessage& m) {
    const std::string& type = m.envelope.type;
    if (type == protocol::kHello || type == protocol::kStatus) {
      auto parsed = json::Parse(m.envelope.data);
      std::lock_guard lock(mu);
      // Null stands for an announcement that was not valid JSON. dispatch then counts the worker
      // as offline until a good one arrives.
      announcement = parsed.has_value() ? std::move(*parsed) : Json();
      announcement_type = type;
      announced_at = std::chrono::system_clock::now();
      announced_session = m.session;
      return;
    }
    // Applies a change under `mu`, but only to a known job that has not ended, so a late progress
    // message cannot bring a finished job back to running. The change must not lock `mu` itself.
    // The notification lets WaitAllEnded look again.
    const auto update = [&](std::int64_t id, auto change) {
      std::lock_guard lock(mu);
      auto it = jobs.find(id);
      if (it == jobs.end() || it->second.Ended()) return;
      change(it->second);
      cv.notify_all();
    };
    if (type == protocol::kProgress) {
      protocol::Progress p;
      if (!protocol::DecodeData(m.envelope.data, p).has_value()) return;
      update(p.id, [&](JobRecord& j) {
        j.state = "running";
        // Progress never moves backwards: after 40, a report of 30 leaves 40.
        j.pct = std::max(j.pct, p.pct);
        // A report without a step keeps the last one on show.
        if (!p.step.empty()) j.step = p.step;
      });
    } else if (type == protocol::kPartial) {
      protocol::Partial p;
      if (!protocol::DecodeData(m.envelope.data, p).has_value()) return;
      update(p.id, [&](JobRecord& j) {
        j.state = "running";
        // Pieces are appended in the order they arrive. For text jobs the done message later
        // replaces them with the full answer.
        j.text += p.text;
      });
    } else if (type == protocol::kDone) {
      protocol::Done d;
      if (!protocol::DecodeData(m.envelope.data, d).has_value()) return;
      std::string capability;
      {
        // Only the capability is copied under the lock. Collecting writes files, and holding `mu`
        // for that would stall the page and new submissions. An unknown id ends here, before
        // anything is written.
        std::lock_guard lock(mu);
        auto it = jobs.find(d.id);
        if (it == jobs.end()) return;
        capability = it->second.capability;
      }
      std::vector<ResultFile> files;
      if (!textKind(capability)) files = collect(d.id, d.text);
      update(d.id, [&](JobRecord& j) {
        j.state = "done";
        j.pct = 100;
        j.step.clear();
        if (textKind(capability)) j.text = d.text;
        j.files = std::move(files);
        j.ended = std::chrono::system_clock::now();
      });
    } else if (type == protocol::kFailed) {
      protocol::Failed f;
      if (!protocol::DecodeData(m.envelope.data, f).has_value()) return;
      update(f.id, [&](JobRecord& j) {
        j.state = "failed";
        j.error = f.error;
        // Recorded for display only; a failed job is not queued again, whatever this says.
        j.retry = f.retry;
        j.ended = std::chrono::system_clock::now();
      });
    }
  }

  // Hands queued jobs to a ready worker with room for them, as the hub does.
  void dispatch() {
    // Decides under `mu` which jobs go out, then sends them with the lock released, so that the
    // page is not held up by the sending.
    const int sessions = site.Sessions();
    // A wait of zero asks whether the session has ended without holding up the round.
    const bool open = !site.WaitSessionEnded(0ms);
    std::vector<protocol::Job> to_send;
    {
      std::lock_guard lock(mu);
      // The announcement must come from the current session. After a reconnect the old one no
      // longer counts, so the worker shows as offline and gets no jobs until it has announced
      // itself again.
      online = open && announced_session == sessions && announcement.is_object();
      if (!online) return;
      if (!announcement.value("ready", false)) return;
      // A missing max_jobs counts as 1, and so does a value below 1. Jobs already sent or running
      // are then taken off: with max_jobs 2 and one job running, one more can go.
      int room = std::max(1, announcement.value("max_jobs", 1));
      for (const auto& [id, j] : jobs) {
        if (j.state == "sent" || j.state == "running") --room;
      }
      // The map is sorted by id, so the job that has waited longest goes first.
      for (auto& [id, j] : jobs) {
        if (room <= 0) break;
        if (j.state != "queued") continue;
        to_send.push_back(protocol::Job{j.id, j.capability, j.params, j.by});
        // Marked before the actual send, so that the page and the count of free places agree with
        // what is about to go out.
        j.state = "sent";
        j.sent = std::chrono::system_clock::now();
        --room;
      }
    }
    for (const auto& job : to_send) {
      if (site.SendJob(job)) continue;
      std::lock_guard lock(mu);
      auto& j = jobs[job.id];
      // A job that could not be sent goes back to the queue and keeps its place, as its id is
      // unchanged. A later round tries it again, and the other chosen jobs are still attempted.
      if (j.state == "sent") j.state = "queued";
    }
  }

  void watch() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        // The predicate looks at `stopping` alone, so a notification about a job does not cut the
        // wait short; only shutdown does.
        if (cv.wait_for(lock, 100ms, [&] { return stopping; })) return;
      }
      watchPairing();
      const auto messages = site.Messages();
      // Messages are handled before dispatch, so a job that just finished frees its place for
      // another in the same round. The index works because the list is expected to grow only at
      // its end.
      for (; messages_seen < messages.size(); ++messages_seen) handle(messages[messages_seen]);
      dispatch();
    }
  }

  std::string ResultsDir() const { return platform::JoinPath(opt.folder, "results"); }

  // The URL counts from 0 and the file name from 1: the first result of job 101 is
  // /dev/results/101/0 and is stored as result-1. Meta that is not valid JSON is left out.
  Json fileView(std::int64_t job_id, std::size_t index, const ResultFile& f) const {
    const std::string base = text::Sprintf("/dev/results/%lld/%zu", static_cast<long long>(job_id), index);
    Json v = {{"file_id", f.file_id}, {"type", f.type}, {"size", f.size},
              {"name", f.name},       {"path", f.path}, {"url", base}};
    if (!f.thumb_path.empty()) v["thumb_url"] = base + "/thumb";
    if (auto meta = json::Parse(f.meta); meta.has_value()) v["meta"] = *meta;
    return v;
  }

  // The caller must hold `mu`, since the record is read by reference.
  Json jobView(const JobRecord& j) const {
    Json params = Json::object();
    if (auto p = json::Parse(j.params); p.has_value()) params = std::move(*p);
    // Pictures sent inline would swamp the page's view.
    if (params.is_object() && params.contains("images") && params["images"].is_array()) {
      // Only the parsed copy is changed. The record keeps the full parameters, which are what the
      // worker receives.
      params["images"] = text::Sprintf("(%zu picture(s))", params["images"].size());
    }
    // For a job still under way the present moment stands in for the end, so its seconds keep
    // growing from one view to the next.
    const auto end = j.ended.value_or(std::chrono::system_clock::now());
    Json v = {{"id", j.id},
              {"capability", j.capability},
              {"by", j.by},
              {"state", j.state},
              {"pct", j.pct},
              {"step", j.step},
              {"text", j.text},
              {"error", j.error},
              {"retry", j.retry},
              {"params", params},
              {"submitted_ms", epochMs(j.submitted)}};
    v["seconds"] = j.sent ? std::chrono::duration<double>(end - *j.sent).count() : 0.0;
    Json files = Json::array();
    for (std::size_t i = 0; i < j.files.size(); ++i) files.push_back(fileView(j.id, i, j.files[i]));
    v["files"] = std::move(files);
    return v;
  }

  Json state() const {
    std::lock_guard lock(mu);
    Json worker = {{"online", online},
                   {"announcement", announcement},
                   {"type", announcement_type},
                   {"session", announced_session}};
    if (announcement.is_object()) worker["announced_ms"] = epochMs(announced_at);
    std::string code;
    {
      // Taken while `mu` is held. The callback that hands out codes takes this lock alone, so the
      // two cannot block each other.
      std::lock_guard codes(codes_mu);
      code = user_code;
    }
    Json pairing = {{"pending", pairing_pending}, {"user_code", code}, {"linked", !tokens.empty()}};
    if (pairing_pending && opt.approve_after.count() > 0) {
      // With a delay of 3000 ms and 1200 ms gone, this gives 1800. It can fall below zero while
      // the next watcher round is still to come, hence the floor of 0.
      const auto left = opt.approve_after - (std::chrono::steady_clock::now() - pairing_since);
      pairing["approve_in_ms"] =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    }
    Json list = Json::array();
    // Newest first, by walking the ids from the highest down.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) list.push_back(jobView(it->second));
    return {{"urls",
             {{"site", site.Url()},
              {"hub", site.HubUrl()},
              {"comfyui", comfy.Url()},
              {"ollama", ollama.Url()},
              {"results", ResultsDir()}}},
            {"worker", worker},
            {"pairing", pairing},
            {"jobs", list},
            {"three", !opt.three_dir.empty()}};
  }

  // One line per job in order of id, without a heading: id, capability, state, seconds, files and
  // error, separated by tabs. The files column reads "(text)" for a finished text job and "-" when
  // there is nothing to name, so it is never empty.
  std::string summary() const {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [id, j] : jobs) {
      std::string files;
      for (const auto& f : j.files) {
        if (!files.empty()) files += ",";
        files += text::Sprintf("job-%lld/%s", static_cast<long long>(id), f.name.c_str());
      }
      if (files.empty()) files = textKind(j.capability) && j.state == "done" ? "(text)" : "-";
      const auto end = j.ended.value_or(std::chrono::system_clock::now());
      const double seconds = j.sent ? std::chrono::duration<double>(end - *j.sent).count() : 0.0;
      out += text::Sprintf("%lld\t%s\t%s\t%.1f\t%s\t%s\n", static_cast<long long>(id), j.capability.c_str(),
                           j.state.c_str(), seconds, files.c_str(), j.error.c_str());
    }
    return out;
  }

  Json examples() const {
    OrderedJson ex = OrderedJson::object();
    ex["text"] = {
        {"model", kTextModel}, {"prompt", "Give three tips for painting a miniature figurine."}, {"max_tokens", 400}};
    // The picture is raw bytes, which JSON cannot carry, so it goes in as base64. The other
    // examples name a file kept on the site instead.
    ex["vision"] = {
        {"model", kVisionModel}, {"prompt", "What is in this picture?"}, {"images", {base64::Encode(photo)}}};
    ex["textures"] = {{"model", kSdxlModel}, {"prompt", "mossy cobblestones"},
                      {"kind", "floor"},     {"style", "classic"},
                      {"size", 512},         {"count", 1},
                      {"seamless", true},    {"seed", 1234}};
    ex["bg_removal"] = {{"input", kSamplePhoto}, {"name", "red vase"}};
    ex["audio"] = {{"prompt", "rain on a tin roof"}, {"kind", "sfx"}, {"seconds", 4}, {"seed", 7}};
    ex["objects3d"] = {
        {"input", kSampleFigurinePicture}, {"name", "figurine"}, {"faces", 20000}, {"candidates", 1}, {"seed", 100}};
    ex["retexture"] = {{"input", kSampleFigurine},        {"name", "figurine"}, {"model", kSdxlModel},
                       {"prompt", "painted tin soldier"}, {"style", "cartoon"}, {"seed", 77}};
    // Going through text converts the ordered object to the Json type that callers use.
    return Json::parse(ex.dump());
  }

  Result<std::int64_t> submit(const std::string& capability, const std::string& params, const std::string& by) {
    if (capability.empty() || capability.size() > 40) return Error("capability missing");
    // Parsed only as a check. The text is stored as it was given, so the worker gets the caller's
    // own spelling and key order.
    if (!json::Parse(params).has_value()) return Error("params are not JSON");
    std::lock_guard lock(mu);
    JobRecord j;
    j.id = next_id++;
    j.capability = capability;
    j.params = params;
    j.by = by;
    j.submitted = std::chrono::system_clock::now();
    jobs[j.id] = std::move(j);
    cv.notify_all();
    // The new id is the highest in the map, so the last entry is this job. That holds because the
    // lock has been kept since the id was taken.
    return jobs.rbegin()->first;
  }

  // ---- the page's server ----

  HttpResponse serveFile(const std::string& root, std::string_view rel) const {
    // An empty root means the folder was not configured, as with three_dir when there is no
    // viewer. It gives the same 404 as a refused or unreadable path.
    if (root.empty() || !safeRelative(rel)) return HttpResponse::Text("not found", 404);
    const std::string path = joinRelative(root, rel);
    auto bytes = platform::ReadFile(path, kMaxStatic);
    if (!bytes.has_value()) return HttpResponse::Text("not found", 404);
    HttpResponse r;
    // The browser may keep a copy but has to check it again before use, so edited page files show
    // up on a reload.
    r.headers = {{"Content-Type", contentTypeOf(rel)}, {"Cache-Control", "no-cache"}};
    r.body = std::move(*bytes);
    return r;
  }

  HttpResponse resultFile(std::string_view rest) const {
    // "<job>/<index>" or "<job>/<index>/thumb"
    const auto parts = text::Split(rest, "/");
    if (parts.size() < 2 || parts.size() > 3 || (parts.size() == 3 && parts[2] != "thumb")) {
      return HttpResponse::Text("not found", 404);
    }
    auto job = text::ParseInt(parts[0]);
    auto index = text::ParseInt(parts[1]);
    std::string path, type;
    {
      // Path and type are copied under the lock and the file is read after it is released. The
      // path comes from the job record; the URL supplies only the two numbers that select it.
      std::lock_guard lock(mu);
      if (!job || !index) return HttpResponse::Text("not found", 404);
      auto it = jobs.find(*job);
      if (it == jobs.end() || *index < 0 || static_cast<std::size_t>(*index) >= it->second.files.size()) {
        return HttpResponse::Text("not found", 404);
      }
      const ResultFile& f = it->second.files[static_cast<std::size_t>(*index)];
      path = parts.size() == 3 ? f.thumb_path : f.path;
      type = parts.size() == 3 ? f.thumb_type : f.type;
    }
    auto bytes = platform::ReadFile(path, 256u << 20);
    if (!bytes.has_value()) return HttpResponse::Text("not found", 404);
    HttpResponse r;
    r.headers = {{"Content-Type", type.empty() ? "application/octet-stream" : type}};
    r.body = std::move(*bytes);
    return r;
  }

  // Every GET ends up here. Fixed addresses are tried first and what remains is looked up in the
  // page folder, so a page file under a name handled above would not be reached.
  HttpResponse get(const HttpRequest& req) {
    const std::string& p = req.path;
    if (p == "/" || p == "/index.html") return serveFile(opt.page_dir, "index.html");
    if (p == "/dev/state") return jsonAnswer(state());
    if (p == "/dev/examples") return jsonAnswer(examples());
    if (p == "/dev/summary.txt") return HttpResponse::Text(summary());
    if (p == "/dev/worker.txt") {
      std::lock_guard lock(mu);
      // An announcement from an earlier session may still say ready, so the worker must also be
      // online for this to be 1.
      const bool ready = online && announcement.is_object() && announcement.value("ready", false);
      std::string runs;
      if (announcement.is_object() && announcement.contains("runs") && announcement["runs"].is_array()) {
        for (const auto& r : announcement["runs"]) runs += (runs.empty() ? "" : ",") + r.get<std::string>();
      }
      return HttpResponse::Text(
          text::Sprintf("online=%d ready=%d runs=%s\n", online ? 1 : 0, ready ? 1 : 0, runs.c_str()));
    }
    if (p.starts_with("/dev/jobs/")) {
      // 10 is the length of "/dev/jobs/". Text that is not a number ends in the same 404 as an
      // unknown id.
      auto id = text::ParseInt(std::string_view(p).substr(10));
      std::lock_guard lock(mu);
      auto it = id ? jobs.find(*id) : jobs.end();
      if (it == jobs.end()) return errorAnswer(404, "no such job");
      return jsonAnswer(jobView(it->second));
    }
    if (p.starts_with("/dev/results/")) return resultFile(std::string_view(p).substr(13));
    // Both samples are set before the page server starts and do not change afterwards, so they are
    // read without a lock.
    if (p == "/dev/samples/photo.png") return serveBytes(photo, "image/png");
    if (p == "/dev/samples/figurine.glb") return serveBytes(figurine, "model/gltf-binary");
    if (p.starts_with("/three/")) return serveFile(opt.three_dir, std::string_view(p).substr(7));
    // The leading slash is dropped because safeRelative refuses a path that starts with one.
    return serveFile(opt.page_dir, std::string_view(p).substr(1));
  }

  static HttpResponse serveBytes(const std::string& bytes, const char* type) {
    HttpResponse r;
    r.headers = {{"Content-Type", type}};
    r.body = bytes;
    return r;
  }

  HttpResponse post(const HttpRequest& req) {
    if (req.path == "/dev/jobs") {
      auto body = json::Parse(req.body);
      if (!body.has_value() || !body->is_object()) return errorAnswer(400, "the body is not a JSON object");
      const std::string capability = body->value("capability", "");
      std::string params;
      // An example takes precedence over parameters sent in the same request.
      if (body->value("example", false)) {
        const Json ex = examples();
        if (!ex.contains(capability)) return errorAnswer(400, "no example for " + capability);
        params = ex[capability].dump();
      } else if (body->contains("params") && (*body)["params"].is_string()) {
        // A string is taken as JSON text already, and submit checks that it parses. Any other
        // value is turned into text below, so the page can send either form.
        params = (*body)["params"].get<std::string>();
      } else if (body->contains("params")) {
        params = (*body)["params"].dump();
      } else {
        params = "{}";
      }
      auto id = submit(capability, params, body->value("by", ""));
      if (!id.has_value()) return errorAnswer(400, id.error().message());
      return jsonAnswer(Json{{"id", *id}});
    }
    if (req.path == "/dev/pairing/approve") {
      std::lock_guard lock(mu);
      return jsonAnswer(Json{{"approved", approveLocked()}});
    }
    if (req.path == "/dev/files") {
      // An input file for a job, kept on the site as job files are.
      std::string name = req.query.contains("name") ? req.query.at("name") : "input";
      std::string clean;
      // Slashes become "_" as well, so the name stays a single path segment: "my photo.png" gives
      // "my_photo.png". The cast is needed because isalnum is undefined for negative values, which
      // a plain char can hold.
      for (char c : name) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
      if (clean.empty() || clean.size() > 80) clean = "input";
      std::int64_t n = 0;
      {
        std::lock_guard lock(mu);
        // The number keeps two uploads of the same name apart, as in uploads/1-photo.png and
        // uploads/2-photo.png.
        n = next_upload++;
      }
      const std::string path = text::Sprintf("%suploads/%lld-%s", std::string(kFilesPrefix).c_str(),
                                             static_cast<long long>(n), clean.c_str());
      site.PutFile(path, req.body);
      // The returned path can be used as the "input" of a job, in the same form as the sample
      // paths.
      return jsonAnswer(Json{{"path", path}, {"size", req.body.size()}});
    }
    return errorAnswer(404, "not found");
  }
};

// The simulators, samples and accounts are set up first, then the page server, and the watcher
// thread last, so that neither handlers nor watcher meet a half-prepared site.
DevSite::DevSite(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  (void)platform::MakeDirs(s.opt.folder);
  (void)platform::MakeDirs(s.ResultsDir());
  StockComfy(s.comfy, s.opt.pace);
  StockOllama(s.ollama, s.opt.pace);
  s.photo = SamplePhoto();
  s.figurine = SampleFigurine();
  s.site.PutFile(kSamplePhoto, s.photo);
  s.site.PutFile(kSampleFigurine, s.figurine);
  s.site.PutFile(kSampleFigurinePicture, SampleFigurinePicture());
  s.site.AddAccount("ana");
  s.site.AddAccount("bob");
  s.site.SetOwner(kOwner);
  s.site.SetAutoWelcome(protocol::Welcome{kWorkerId, kOwner, s.opt.version, ""});
  s.site.PutPublic("/telechargements/versions.json", Json{{"latest", s.opt.version}, {"files", Json::object()}}.dump(),
                   "application/json");
  // Polls every two seconds (the worker's shortest); each start gets its own
  // codes.
  s.site.SetPairStart("dev-device-0", "DEVS-0000", 2, 600);
  // Each start moves to the next round, so the first pairing gets DEVS-0001 and dev-device-1. Only
  // `codes_mu` may be taken here. The user code is also stored so that state() can show it.
  s.site.SetPairCodes([&s] {
    std::lock_guard lock(s.codes_mu);
    ++s.pair_round;
    s.user_code = text::Sprintf("DEVS-%04d", s.pair_round);
    return std::pair{text::Sprintf("dev-device-%d", s.pair_round), s.user_code};
  });
  s.page = std::make_unique<testing::LoopbackServer>(Impl::serverOptions());
  s.page->HandlePrefix("GET", "/", [&s](const HttpRequest& req) { return s.get(req); });
  s.page->HandlePrefix("POST", "/", [&s](const HttpRequest& req) { return s.post(req); });
  s.watcher = std::thread([&s] { s.watch(); });
}

// The watcher is stopped and joined before any member goes away, since it uses the site and the
// records, and destroying a thread that is still joinable would end the program.
DevSite::~DevSite() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // `mu` must be free here: the watcher needs it to see the flag and to finish a round in
  // progress.
  impl_->watcher.join();
  // Ends the page server while the records and simulators its handlers use still exist.
  impl_->page.reset();
}

std::string DevSite::SiteUrl() const { return impl_->site.Url(); }
std::string DevSite::HubUrl() const { return impl_->site.HubUrl(); }
std::string DevSite::ComfyUrl() const { return impl_->comfy.Url(); }
std::string DevSite::OllamaUrl() const { return impl_->ollama.Url(); }
std::string DevSite::PageUrl() const { return impl_->page->Url("/"); }
std::string DevSite::ResultsDir() const { return impl_->ResultsDir(); }
// The reference is valid only as long as this DevSite lives.
testing::FakeSite& DevSite::site() { return impl_->site; }

Result<std::int64_t> DevSite::Submit(const std::string& capability, const std::string& params, const std::string& by) {
  return impl_->submit(capability, params, by);
}

Json DevSite::Examples() const { return impl_->examples(); }

bool DevSite::ApprovePairing() {
  std::lock_guard lock(impl_->mu);
  return impl_->approveLocked();
}

Json DevSite::State() const { return impl_->state(); }

Json DevSite::JobView(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(id);
  return it == impl_->jobs.end() ? Json() : impl_->jobView(it->second);
}

// Returns true at once when there are no jobs, and false if some are still open at the timeout.
// The lock is released while waiting, so a job submitted meanwhile must end too before this
// succeeds.
bool DevSite::WaitAllEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::all_of(impl_->jobs.begin(), impl_->jobs.end(), [](const auto& j) { return j.second.Ended(); });
  });
}

}  // namespace gw::devsite
