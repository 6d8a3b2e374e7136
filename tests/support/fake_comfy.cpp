/*
 * Plays a ComfyUI server over HTTP and WebSocket from state the test sets up, and records what the
 * client sent. A prompt takes its outcome from the producer or from the queue, is stored under a
 * new id, and has its progress messages set aside for the submitting client's socket. History
 * requests reveal the result once its time and its number of polls have passed, and files are
 * fetched through /view. Test threads and request handlers share this state under mu_, and cv_
 * wakes those waiting for a change.
 */
#include "support/fake_comfy.h"

#include "core/json.h"
#include "core/text.h"

namespace gw::testing {

using json::Json;
using json::OrderedJson;

namespace {

// {"key": value} around a value kept as raw JSON text. Appended piece by
// piece: GCC 12 sees a bogus overlap in "literal" + std::string&&.
std::string objectWith(const std::string& key, const std::string& raw_value) {
  // The key is dumped as JSON so that quotes in it are escaped. The value goes in unparsed, so
  // malformed text set by a test reaches the client as it is.
  std::string out = "{";
  out += json::Dump(Json(key));
  out += ':';
  out += raw_value;
  out += '}';
  return out;
}

}  // namespace

// The HTTP routes go through faults_.Wrap; the WebSocket route does not. The handlers capture
// this, so the object must stay where it is while the server runs.
FakeComfy::FakeComfy(LoopbackOptions options) : server_(options) {
  server_.Handle("GET", "/system_stats", faults_.Wrap([this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    OrderedJson out;
    out["system"] = {{"os", "posix"}, {"comfyui_version", version_}, {"python_version", "3.11"}};
    out["devices"] = OrderedJson::array();
    for (const auto& d : devices_) out["devices"].push_back({{"name", d}, {"type", "cuda"}, {"vram_total", 1}});
    return HttpResponse::Json(json::Dump(out));
  }));
  server_.HandlePrefix("GET", "/object_info/", faults_.Wrap([this](const HttpRequest& req) { return objectInfo(req); }));
  server_.Handle("POST", "/prompt", faults_.Wrap([this](const HttpRequest& req) { return submit(req); }));
  server_.HandlePrefix("GET", "/history/", faults_.Wrap([this](const HttpRequest& req) { return history(req); }));
  server_.Handle("GET", "/view", faults_.Wrap([this](const HttpRequest& req) {
    const auto get = [&](const char* key) {
      auto it = req.query.find(key);
      return it == req.query.end() ? std::string() : it->second;
    };
    std::lock_guard lock(mu_);
    // The key has the same shape as in AddFile. An empty subfolder leaves two slashes, as in
    // output//a.png, on both sides.
    auto it = files_.find(get("type") + "/" + get("subfolder") + "/" + get("filename"));
    if (it == files_.end()) return HttpResponse::Text("not found", 404);
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = it->second;
    return r;
  }));
  server_.Handle("POST", "/upload/image", faults_.Wrap([this](const HttpRequest& req) {
    auto parts = ParseMultipart(req);
    if (!parts.has_value()) return HttpResponse::Text(parts.error().message(), 400);
    std::lock_guard lock(mu_);
    for (const auto& part : *parts) {
      // The first part named image is stored and answered; parts after it are not looked at. A
      // repeated file name replaces the earlier upload.
      if (part.name != "image") continue;
      uploads_[part.file_name] = part.data;
      OrderedJson out = {{"name", part.file_name}, {"subfolder", upload_subfolder_}, {"type", "input"}};
      return HttpResponse::Json(json::Dump(out));
    }
    return HttpResponse::Text("no image", 400);
  }));
  server_.Handle("POST", "/queue", faults_.Wrap([this](const HttpRequest& req) {
    auto body = json::Parse(req.body);
    std::lock_guard lock(mu_);
    // contains is false for anything but an object, so an odd body records nothing and still gets
    // the {} answer.
    if (body.has_value() && body->contains("delete") && (*body)["delete"].is_array()) {
      for (const auto& id : (*body)["delete"]) {
        if (id.is_string()) deleted_.push_back(id.get<std::string>());
      }
    }
    return HttpResponse::Json("{}");
  }));
  server_.Handle("POST", "/interrupt", faults_.Wrap([this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    // Only counted: a stored prompt keeps its outcome and still finishes when due.
    ++interrupts_;
    cv_.notify_all();
    return HttpResponse::Json("{}");
  }));
  server_.HandleWebSocket("/ws", [this](WsPeer& peer) { socket(peer); });
}

FakeComfy::~FakeComfy() {
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

void FakeComfy::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void FakeComfy::SetDevices(std::vector<std::string> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

void FakeComfy::AddNode(const std::string& node_class) {
  std::lock_guard lock(mu_);
  // An existing description is kept, so calling this after AddChoices does not wipe the choices.
  if (!nodes_.contains(node_class)) {
    nodes_[node_class] = json::Dump(OrderedJson{{"input", {{"required", OrderedJson::object()}}},
                                                {"name", node_class},
                                                {"output", OrderedJson::array()}});
  }
}

// Adds one input to the node's description and creates the node if needed. Calls for different
// inputs add up, while a second call for the same input replaces its values.
void FakeComfy::AddChoices(const std::string& node_class, const std::string& input, std::vector<std::string> values,
                           ChoiceForm form) {
  std::lock_guard lock(mu_);
  OrderedJson desc = OrderedJson{{"input", {{"required", OrderedJson::object()}}}, {"name", node_class}};
  if (auto it = nodes_.find(node_class); it != nodes_.end()) {
    // Parsed with exceptions off: a stored description that is not JSON is dropped and the fresh
    // one above is used.
    auto parsed = OrderedJson::parse(it->second, nullptr, false);
    if (!parsed.is_discarded()) desc = parsed;
  }
  OrderedJson spec = OrderedJson::array();
  // With values a and b, the first form gives [["a","b"],{"tooltip":"model"}] and the other gives
  // ["COMBO",{"options":["a","b"]}].
  if (form == ChoiceForm::ListFirst) {
    spec.push_back(values);
    spec.push_back({{"tooltip", "model"}});
  } else {
    spec.push_back("COMBO");
    spec.push_back({{"options", values}});
  }
  desc["input"]["required"][input] = spec;
  nodes_[node_class] = json::Dump(desc);
}

// Stored without parsing; objectInfo wraps it under the class name when asked.
void FakeComfy::SetNodeDescription(const std::string& node_class, std::string raw_json) {
  std::lock_guard lock(mu_);
  nodes_[node_class] = std::move(raw_json);
}

void FakeComfy::RemoveNode(const std::string& node_class) {
  std::lock_guard lock(mu_);
  nodes_.erase(node_class);
}

// Replaces the whole answer, including the wrapping by class name. It wins over nodes_, even after
// RemoveNode.
void FakeComfy::SetObjectInfoAnswer(const std::string& node_class, std::string raw_body) {
  std::lock_guard lock(mu_);
  info_answers_[node_class] = std::move(raw_body);
}

// Outcomes are used in the order pushed, one for each valid prompt. With none left, a default
// Outcome applies.
void FakeComfy::PushOutcome(Outcome outcome) {
  std::lock_guard lock(mu_);
  pending_outcomes_.push_back(std::move(outcome));
}

// While a producer is set and the prompt is valid, queued outcomes are not touched.
void FakeComfy::SetProducer(Producer producer) {
  std::lock_guard lock(mu_);
  producer_ = std::move(producer);
}

void FakeComfy::AddFile(const std::string& filename, const std::string& subfolder, const std::string& type,
                        std::string data) {
  std::lock_guard lock(mu_);
  files_[type + "/" + subfolder + "/" + filename] = std::move(data);
}

void FakeComfy::SetUploadSubfolder(std::string subfolder) {
  std::lock_guard lock(mu_);
  upload_subfolder_ = std::move(subfolder);
}

// Returns a copy, so the caller can look through it while requests keep arriving.
std::vector<std::string> FakeComfy::Prompts() const {
  std::lock_guard lock(mu_);
  return prompt_bodies_;
}

std::vector<std::string> FakeComfy::DeletedPrompts() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

int FakeComfy::Interrupts() const {
  std::lock_guard lock(mu_);
  return interrupts_;
}

std::map<std::string, std::string> FakeComfy::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::size_t FakeComfy::ObjectInfoRequests() const {
  std::lock_guard lock(mu_);
  return object_info_requests_;
}

std::size_t FakeComfy::HistoryPolls() const {
  std::lock_guard lock(mu_);
  return history_polls_;
}

// Counts from the start of the server, not from this call, so it returns true at once if n polls
// have already come. False means the time ran out.
bool FakeComfy::WaitHistoryPolls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return history_polls_ >= n; });
}

bool FakeComfy::WaitInterrupts(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return interrupts_ >= n; });
}

std::size_t FakeComfy::ConnectedSockets() const {
  std::lock_guard lock(mu_);
  return connected_;
}

HttpResponse FakeComfy::objectInfo(const HttpRequest& req) {
  const std::string node_class = req.path.substr(std::string("/object_info/").size());
  std::lock_guard lock(mu_);
  ++object_info_requests_;
  // A fixed answer comes first and is sent without being wrapped.
  if (auto it = info_answers_.find(node_class); it != info_answers_.end()) return HttpResponse::Json(it->second);
  auto it = nodes_.find(node_class);
  // An unknown class gives an empty object, as the real server does.
  if (it == nodes_.end()) return HttpResponse::Json("{}");
  return HttpResponse::Json(objectWith(node_class, it->second));
}

// Turns a posted prompt into a stored one that history can report. The lock is taken twice:
// briefly to copy the producer and uploads, then for the rest once the producer has run.
HttpResponse FakeComfy::submit(const HttpRequest& req) {
  auto body = json::Parse(req.body);
  // A producer runs outside the lock: it may take a while (pictures).
  std::optional<Produced> produced;
  if (body.has_value() && body->is_object() && body->contains("prompt")) {
    Producer producer;
    std::map<std::string, std::string> uploads;
    {
      std::lock_guard lock(mu_);
      producer = producer_;
      // The uploads are copied so that the producer can read them while other requests change the
      // map.
      if (producer) uploads = uploads_;
    }
    if (producer) produced = producer((*body)["prompt"], uploads);
  }
  std::lock_guard lock(mu_);
  // Recorded before any check, so Prompts also lists malformed and refused bodies.
  prompt_bodies_.push_back(req.body);
  cv_.notify_all();
  if (!body.has_value() || !body->is_object() || !body->contains("prompt")) {
    return HttpResponse::Json(R"({"error":{"type":"invalid_prompt","message":"no prompt"},"node_errors":{}})", 400);
  }
  Outcome outcome;
  if (produced.has_value()) {
    outcome = std::move(produced->outcome);
    auto outputs = json::Parse(outcome.outputs);
    // Outputs the producer wrote itself are kept and its files are added to them; text that is not
    // an object counts as empty.
    Json listed = outputs.has_value() && outputs->is_object() ? *outputs : Json::object();
    for (auto& [node, bytes] : produced->files) {
      const std::string name = text::Sprintf("produced_%05d_.png", ++produced_files_);
      // This is the type/subfolder/filename key that /view looks up, so it must agree with the
      // entry listed on the next line.
      files_["output/gavrik/" + name] = std::move(bytes);
      listed[node]["images"].push_back(Json{{"filename", name}, {"subfolder", "gavrik"}, {"type", "output"}});
    }
    outcome.outputs = json::Dump(listed);
  } else if (!pending_outcomes_.empty()) {
    outcome = std::move(pending_outcomes_.front());
    pending_outcomes_.erase(pending_outcomes_.begin());
  }
  // A refusal has already used up its outcome, but it takes no prompt id and sends no progress.
  if (!outcome.refuse_error.empty()) {
    return HttpResponse::Json(R"({"error":)" + json::Dump(Json(outcome.refuse_error)) + R"(,"node_errors":{}})");
  }
  const std::string id = text::Sprintf("prompt-%04d", next_prompt_++);
  std::string client_id;
  // Without a client_id the messages go under the empty name, which is also what a socket without
  // clientId listens to.
  if (const Json* c = json::Member(*body, "client_id"); c != nullptr && c->is_string()) client_id = c->get<std::string>();
  const auto now = std::chrono::steady_clock::now();
  const auto count = static_cast<long long>(outcome.progress.size());
  long long index = 0;
  for (const auto& data : outcome.progress) {
    ++index;
    auto parsed = json::Parse(data);
    // Text that is not JSON is skipped, but its index has been counted, so the other messages keep
    // their times.
    if (!parsed.has_value()) continue;
    if (outcome.progress_prompt_id && parsed->is_object() && !parsed->contains("prompt_id")) (*parsed)["prompt_id"] = id;
    std::string message = json::Dump(Json{{"type", "progress"}, {"data", *parsed}});
    if (outcome.run_time.count() > 0) {
      // Spreads the messages evenly and leaves the last share for finishing: with 3 messages over
      // 400 ms they fall due at 100, 200 and 300 ms, and the result at 400.
      timed_.push_back(Timed{now + outcome.run_time * index / (count + 1), client_id, std::move(message)});
    } else {
      outbox_[client_id].push_back(std::move(message));
    }
  }
  cv_.notify_all();
  // Worked out before the next line moves outcome away.
  const auto due = now + outcome.run_time;
  prompts_[id] = Prompt{std::move(outcome), 0, due};
  // next_prompt_ was raised when the id was made, so minus one gives the number in that id.
  return HttpResponse::Json(json::Dump(OrderedJson{{"prompt_id", id}, {"number", next_prompt_ - 1},
                                                   {"node_errors", OrderedJson::object()}}));
}

// Answers {} until the prompt is finished, just as for an unknown id; only polls for a known id
// are counted.
HttpResponse FakeComfy::history(const HttpRequest& req) {
  const std::string id = req.path.substr(std::string("/history/").size());
  std::lock_guard lock(mu_);
  auto it = prompts_.find(id);
  if (it == prompts_.end()) return HttpResponse::Json("{}");
  ++history_polls_;
  cv_.notify_all();
  Prompt& p = it->second;
  if (std::chrono::steady_clock::now() < p.due) return HttpResponse::Json("{}");
  // Only polls after the due time count here. With running_polls at 2, the first two give {} and
  // the third gives the result.
  if (p.polls++ < p.outcome.running_polls) return HttpResponse::Json("{}");
  // An error also counts as completed; other status texts are reported as not completed.
  const bool done = p.outcome.status_str == "success" || p.outcome.status_str == "error";
  // Outputs and messages are JSON text already and are joined in as they stand; only the status
  // needs quoting.
  std::string entry = "{\"prompt\":[]," + std::string("\"outputs\":") + p.outcome.outputs + ",\"status\":{\"status_str\":" +
                      json::Dump(Json(p.outcome.status_str)) + ",\"completed\":" + (done ? "true" : "false") +
                      ",\"messages\":" + p.outcome.messages + "}}";
  return HttpResponse::Json(objectWith(id, entry));
}

void FakeComfy::socket(WsPeer& peer) {
  auto it = peer.request().query.find("clientId");
  const std::string client_id = it == peer.request().query.end() ? std::string() : it->second;
  {
    std::lock_guard lock(mu_);
    ++connected_;
  }
  peer.Send(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":")" + client_id + "\"}}");
  // Bounded: a test's socket lives at most two minutes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until && !peer.WaitClosed(std::chrono::milliseconds(0))) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(mu_);
      // Waits at most 20 ms, since nothing signals cv_ when a timed message falls due or the peer
      // closes. The lock is released while waiting.
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !outbox_[client_id].empty(); });
      // Takes the whole queue at once. If two sockets share a client id, each message reaches only
      // one of them.
      batch.swap(outbox_[client_id]);
      const auto now = std::chrono::steady_clock::now();
      for (auto t = timed_.begin(); t != timed_.end();) {
        // timed_ holds messages of all clients, so those of others and those not yet due stay in
        // place.
        if (t->client_id == client_id && t->due <= now) {
          batch.push_back(std::move(t->message));
          t = timed_.erase(t);
        } else {
          ++t;
        }
      }
    }
    // Sent after the lock is released, so a slow peer does not hold up the HTTP handlers.
    for (const auto& msg : batch) peer.Send(msg);
  }
  std::lock_guard lock(mu_);
  --connected_;
}

}  // namespace gw::testing
