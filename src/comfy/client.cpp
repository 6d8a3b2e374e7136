// The ComfyUI exchange: submission, progress socket, history polling,
// downloads and withdrawal of a cancelled graph.
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <random>
#include <thread>

#include "comfy/comfy.h"
#include "comfy/internal/progress.h"
#include "core/text.h"
#include "net/ws.h"

namespace gw::comfy {

using json::Json;
using json::OrderedJson;

namespace {

// Marks the errors worded from the server's answers, so that callers can
// recognise them without reading their text.
constexpr std::string_view kServerCode = "comfyui";

// Generic JSON documents from the server are searched recursively; deeper
// nesting than this holds no file entry worth finding.
constexpr int kMaxSearchDepth = 64;

// Eight random bytes give 16 hex digits; "%02x" keeps leading zeros, so byte 0x0a adds "0a" and
// the length is fixed.
std::string randomHex8() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's entropy source, should OpenSSL's generator be unusable.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out += text::Sprintf("%02x", b);
  return out;
}

// An absent member and one of another type both read as an empty string, so callers test only for
// emptiness.
std::string textMember(const Json& obj, std::string_view key) {
  const Json* v = json::Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Depth-first search for an object with a non-empty "filename" string. The object itself is tried
// first, then its preferred keys in their listed order, then its other members; arrays are
// searched in order. The depth test bounds the recursion.
std::optional<FileRef> searchFile(const Json& v, int depth) {
  if (depth > kMaxSearchDepth) return std::nullopt;
  if (v.is_object()) {
    if (const Json* name = json::Member(v, "filename"); name != nullptr && name->is_string() &&
                                                        !name->get_ref<const std::string&>().empty()) {
      FileRef ref;
      ref.filename = name->get<std::string>();
      ref.subfolder = textMember(v, "subfolder");
      if (std::string type = textMember(v, "type"); !type.empty()) ref.type = std::move(type);
      return ref;
    }
    static constexpr std::array<std::string_view, 5> kPreferred = {"images", "3d", "audio", "result", "files"};
    for (std::string_view key : kPreferred) {
      if (auto it = v.find(std::string(key)); it != v.end()) {
        if (auto found = searchFile(*it, depth + 1)) return found;
      }
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool preferred = false;
      for (std::string_view key : kPreferred) preferred = preferred || it.key() == key;
      // Already searched above; a second visit would find nothing and multiply the work at each
      // level of nesting.
      if (preferred) continue;
      if (auto found = searchFile(it.value(), depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    for (const Json& item : v) {
      if (auto found = searchFile(item, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// The message of a failed graph: the last execution error names its node
// type and exception.
std::string failureMessage(const Json& status) {
  // Stands when no usable execution error is found. The pair ["execution_error", {"node_type":
  // "KSampler", "exception_message": "out of memory"}] gives "KSampler : out of memory".
  std::string msg = "échec du graphe";
  const Json* messages = json::Member(status, "messages");
  if (messages == nullptr || !messages->is_array()) return msg;
  for (const Json& m : *messages) {
    if (!m.is_array() || m.size() != 2 || !m[0].is_string()) continue;
    if (m[0].get_ref<const std::string&>().find("execution_error") == std::string::npos) continue;
    const Json& data = m[1];
    msg = textMember(data, "node_type") + " : " + std::string(text::TrimSpace(textMember(data, "exception_message")));
  }
  return msg;
}

std::int64_t numberOf(const Json* v) {
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_float()) {
    // A real outside the 64-bit range has no conversion (it is undefined):
    // it saturates like the unsigned case below.
    const double d = v->get<double>();
    // INT64_MAX has no exact double, so the upper test is >= 2^63; -2^63 is exact and still
    // converts, so the lower one is a plain <.
    if (d >= 0x1p63) return INT64_MAX;
    if (d < -0x1p63) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// Readiness of the progress socket, signalled once by the watcher task.
struct Ready {
  Mutex mu;
  std::condition_variable cv;
  bool ready GW_GUARDED_BY(mu) = false;
  void Signal() {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  }
  void WaitFor(std::chrono::milliseconds d) {
    MutexLock lock(mu);
    // The flag covers a signal sent before the wait began; after d the caller goes on even without
    // one.
    lock.WaitFor(cv, d, [&]() GW_REQUIRES(mu) { return ready; });
  }
};

}  // namespace

namespace internal {

// Accepts only "progress" messages whose data has a max of at least 1, so max can serve as a
// divisor. Value 3 with max 20 gives {3, 20}; value is not compared with max.
std::optional<StepCount> ReadProgress(std::string_view message, std::string_view prompt) {
  auto parsed = json::Parse(message);
  if (!parsed.has_value() || textMember(*parsed, "type") != "progress") return std::nullopt;
  const Json* data = json::Member(*parsed, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const std::int64_t max = numberOf(json::Member(*data, "max"));
  if (max < 1) return std::nullopt;
  const std::string prompt_id = textMember(*data, "prompt_id");
  // A message without a prompt id is accepted; one that names another prompt is dropped, so its
  // steps are not reported for this graph.
  if (!prompt_id.empty() && prompt_id != prompt) return std::nullopt;
  return StepCount{numberOf(json::Member(*data, "value")), max};
}

}  // namespace internal

OrderedJson Link(std::string_view node, int output) { return OrderedJson::array({std::string(node), output}); }

OrderedJson ToJson(const Graph& graph) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [id, node] : graph) out[id] = OrderedJson{{"class_type", node.class_type}, {"inputs", node.inputs}};
  return out;
}

Error ServerError(std::string_view msg) {
  Error err(std::string(kErrorPrefix) + std::string(msg));
  err.set_code(std::string(kServerCode));
  return err;
}

bool IsServerError(const Error& err) {
  // Follows the chain of causes, so a server error wrapped on its way up is still recognised.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == kServerCode) return true;
  }
  return false;
}

// Unlike firstFile(), it looks only at the "images" list directly under output, and skips entries
// without a file name.
std::vector<FileRef> allFiles(const Json& output) {
  std::vector<FileRef> files;
  const Json* images = json::Member(output, "images");
  if (images == nullptr || !images->is_array()) return files;
  for (const Json& entry : *images) {
    if (!entry.is_object()) continue;
    FileRef ref;
    ref.filename = textMember(entry, "filename");
    if (ref.filename.empty()) continue;
    ref.subfolder = textMember(entry, "subfolder");
    if (std::string type = textMember(entry, "type"); !type.empty()) ref.type = std::move(type);
    files.push_back(std::move(ref));
  }
  return files;
}

std::optional<FileRef> firstFile(const Json& output) { return searchFile(output, 0); }

std::unique_ptr<Client> Client::New(std::string_view address) {
  return std::make_unique<Client>(std::string(address), "gavrik-" + randomHex8());
}

Client::Client(std::string url, std::string id)
    : url_(std::move(url)), id_(std::move(id)), http_(net::ClientOptions{.timeout = kRequestTimeout}) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// The thread that runs the graph writes this value while the watcher reads it, hence the lock and
// the copy that prompt() returns.
void Client::setPrompt(std::string prompt_id) {
  MutexLock lock(mu_);
  current_ = std::move(prompt_id);
}

std::string Client::prompt() const {
  MutexLock lock(mu_);
  return current_;
}

// request.url comes in as a path and gets url_ in front; the bare path is kept for error texts. A
// status other than 200 becomes a server error, and a null destination means that the body is not
// needed.
Result<void> Client::doRequest(const Context& ctx, net::Request request, Json* destination) {
  const std::string method = request.method;
  const std::string path = request.url;
  request.url = url_ + path;
  // Keep the first 8 MiB and stop there: an answer that large is not one
  // this client can use, but its start still explains a refusal.
  int status = 0;
  std::string body;
  bool cut = false;
  request.sink = [&](const net::ResponseHead& head, std::string_view chunk) -> Result<void> {
    status = head.status;
    // body never exceeds kMaxAnswerBytes, so this cannot wrap. A chunk that exactly fills the room
    // is no cut; one more byte is.
    const std::size_t room = kMaxAnswerBytes - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      cut = true;
      return Error("answer over limit", ErrorKind::TooLarge);
    }
    return Ok();
  };
  auto resp = http_.Do(ctx, request);
  // A transfer stopped by the sink goes on to the status test, with the status the sink recorded.
  // Other failures, or an ended context, return the transfer's own error.
  if (!resp.has_value() && !(cut && !ctx.Done())) return resp.error();
  if (resp.has_value()) status = resp->status;
  if (status != 200) {
    return ServerError(text::Sprintf("%s %s : %d %s", method.c_str(), path.c_str(), status,
                                     std::string(text::TrimSpace(body)).c_str()));
  }
  if (destination == nullptr) return Ok();
  auto parsed = cut ? Result<Json>(Error("cut")) : json::Parse(body);
  if (!parsed.has_value()) return Error("réponse illisible de ComfyUI");
  *destination = std::move(*parsed);
  return Ok();
}

Result<std::string> Client::Upload(const Context& ctx, const std::string& file_name, std::string bytes) {
  net::Request req;
  req.method = "POST";
  req.url = "/upload/image";
  req.form = {{"image", file_name, "", std::move(bytes)}, {"overwrite", "", "", "true"}};
  Json answer;
  GW_TRY(doRequest(ctx, std::move(req), &answer));
  // The server's name counts, not file_name: name "a.png" with subfolder "in" gives "in/a.png".
  const std::string name = textMember(answer, "name");
  const std::string subfolder = textMember(answer, "subfolder");
  return subfolder.empty() ? name : subfolder + "/" + name;
}

Result<std::string> Client::view(const Context& ctx, const FileRef& file) {
  net::Request req;
  // The full address is built here because this request bypasses doRequest(): its body is a file,
  // not JSON, and has its own limit.
  req.url = url_ + "/view?" +
            net::EncodeQuery({{"filename", file.filename}, {"subfolder", file.subfolder}, {"type", file.type}});
  req.max_body_bytes = kMaxFileBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp.has_value()) {
    // A file cut at the limit would be handed on as if whole; refuse it.
    if (Is(resp.error(), ErrorKind::TooLarge) && !ctx.Done()) {
      return ServerError(text::Sprintf("/view : fichier produit trop lourd (plus de %zu Mio)", kMaxFileBytes >> 20));
    }
    return resp.error();
  }
  if (resp->status != 200) return ServerError(text::Sprintf("/view : %d", resp->status));
  return std::move(resp->body);
}

void Client::cancel(const std::string& prompt_id) {
  // The job's context has ended; the withdrawal needs one of its own.
  const Context ctx = Context::Background().WithTimeout(kCancelTimeout);
  net::Request del;
  del.method = "POST";
  del.url = "/queue";
  del.headers = {{"Content-Type", "application/json"}};
  del.body = json::Dump(OrderedJson{{"delete", OrderedJson::array({prompt_id})}});
  (void)doRequest(ctx, std::move(del), nullptr);
  // The interrupt names no prompt, so it is sent only while this one is still the client's latest;
  // otherwise it could stop a later graph.
  if (prompt() != prompt_id) return;
  net::Request interrupt;
  interrupt.method = "POST";
  interrupt.url = "/interrupt";
  (void)doRequest(ctx, std::move(interrupt), nullptr);
}

// Makes one poll of the history. A result without done means "not yet": the request failed, or the
// entry or a file is not there so far. An error ends the run: a failed graph, success without an
// expected file, a failed download or an ended context.
Result<Client::Polled> Client::result(const Context& ctx, const std::string& prompt_id,
                                      const std::vector<std::string>& keys) {
  net::Request req;
  req.url = "/history/" + net::PathEscape(prompt_id);
  Json history;
  if (auto r = doRequest(ctx, std::move(req), &history); !r.has_value()) {
    GW_TRY(ctx.Check());
    return Polled{};  // transient: the next poll tries again
  }
  const Json* entry = json::Member(history, prompt_id);
  if (entry == nullptr || !entry->is_object()) return Polled{};
  static const Json kEmpty = Json::object();
  const Json* status = json::Member(*entry, "status");
  if (status == nullptr || !status->is_object()) status = &kEmpty;
  const std::string status_str = textMember(*status, "status_str");
  if (status_str == "error") return ServerError(failureMessage(*status));

  const Json* outputs = json::Member(*entry, "outputs");
  if (outputs == nullptr || !outputs->is_object()) outputs = &kEmpty;
  // Until the status is "success" an output may still come, so the poll is repeated; files already
  // fetched for other keys are dropped with this result and fetched again.
  const auto missing = [&]() -> Result<Polled> {
    if (status_str == "success") return ServerError("aucun fichier produit");
    return Polled{};
  };
  Polled polled;
  for (const std::string& key : keys) {
    // Key "*9" collects the images of node 9 as "9#0", "9#1" and so on; key "9" takes one file,
    // stored as "9".
    const bool all = key.starts_with('*');
    const std::string node = all ? key.substr(1) : key;
    const Json* output = outputs->contains(node) ? &(*outputs)[node] : &kEmpty;
    if (all) {
      const std::vector<FileRef> files = allFiles(*output);
      if (files.empty()) return missing();
      for (std::size_t i = 0; i < files.size(); ++i) {
        GW_ASSIGN_OR_RETURN(polled.files[node + "#" + std::to_string(i)], view(ctx, files[i]));
      }
    } else {
      const std::optional<FileRef> file = firstFile(*output);
      if (!file) return missing();
      GW_ASSIGN_OR_RETURN(polled.files[node], view(ctx, *file));
    }
  }
  polled.done = true;
  return polled;
}

void Client::watch(const Context& ctx, const std::function<void()>& ready, const StepProgress& progress) {
  // http → ws, https → wss.
  const std::string address = "ws" + (url_.starts_with("http") ? url_.substr(4) : url_) + "/ws?clientId=" + id_;
  net::WsOptions options;
  options.read_message_max = kMaxSocketMessage;
  options.idle_timeout = std::chrono::milliseconds(0);  // a long silent step is normal
  auto dialed = net::WebSocket::Dial(ctx, address, options);
  // Called whether or not the dial succeeded, so that RunOutputs() does not wait its full time for
  // a socket that failed to open.
  ready();
  if (!dialed.has_value()) return;  // the graph runs without step progress
  std::unique_ptr<net::WebSocket> ws = std::move(*dialed);
  for (;;) {
    auto msg = ws->Read(ctx);
    if (!msg.has_value()) break;
    if (msg->binary || !progress) continue;  // previews come as binary frames
    if (auto step = internal::ReadProgress(msg->data, prompt())) progress(step->value, step->max);
  }
  ws->Close();
}

// The watcher starts before the graph is submitted, so that early steps can be seen; then the
// history is polled until it gives the files or an error, or ctx ends. The files come from the
// history alone, so a run can succeed without the socket.
Result<Files> Client::RunOutputs(const Context& ctx, const Graph& graph, const std::vector<std::string>& keys,
                                 const StepProgress& progress) {
  const Context watch_ctx = ctx.WithCancel();
  auto ready = std::make_shared<Ready>();
  std::jthread watcher([this, watch_ctx, ready, progress] { watch(watch_ctx, [&] { ready->Signal(); }, progress); });
  // Ends the watcher on every way out, before the thread is joined.
  struct StopWatcher {
    // Declared after watcher and so destroyed before it; the other way round, the join would wait
    // on a socket read that has no idle limit.
    const Context& c;
    ~StopWatcher() { c.Cancel(); }
  } stop_watcher{watch_ctx};
  ready->WaitFor(kWatcherWait);

  net::Request submit;
  submit.method = "POST";
  submit.url = "/prompt";
  submit.headers = {{"Content-Type", "application/json"}};
  // The same id_ opened the watcher's socket, which is how the server knows where to send this
  // graph's progress.
  submit.body = json::Dump(OrderedJson{{"prompt", ToJson(graph)}, {"client_id", id_}});
  Json answer;
  GW_TRY(doRequest(ctx, std::move(submit), &answer));
  const std::string prompt_id = textMember(answer, "prompt_id");
  if (prompt_id.empty()) {
    const auto raw = [&](std::string_view key) {
      const Json* v = json::Member(answer, key);
      return v == nullptr ? std::string("null") : json::Dump(*v);
    };
    return ServerError("graphe refusé " + raw("error") + raw("node_errors"));
  }
  // From here on the watcher lets through steps that name this prompt, and cancel() may interrupt
  // it.
  setPrompt(prompt_id);

  for (;;) {
    if (!ctx.SleepFor(kPollEvery).has_value()) break;
    auto polled = result(ctx, prompt_id, keys);
    // Tested before the poll's outcome, so a context that ended meanwhile leads to cancel(), even
    // if the poll failed or had just finished.
    if (ctx.Done()) break;
    if (!polled.has_value()) return polled.error();
    if (polled->done) return std::move(polled->files);
  }
  cancel(prompt_id);
  return ctx.Check().error();
}

Result<std::string> Client::Run(const Context& ctx, const Graph& graph, const std::string& node,
                                const StepProgress& progress) {
  GW_ASSIGN_OR_RETURN(Files files, RunOutputs(ctx, graph, {node}, progress));
  return std::move(files[node]);
}

Result<std::vector<std::string>> Client::RunAll(const Context& ctx, const Graph& graph, const std::string& node,
                                                const StepProgress& progress) {
  GW_ASSIGN_OR_RETURN(Files files, RunOutputs(ctx, graph, {"*" + node}, progress));
  std::vector<std::string> out;
  // Asking for "9#0", "9#1" and so on keeps the server's order, where sorted keys would put "9#10"
  // before "9#2"; the first absent number ends the list.
  for (std::size_t i = 0;; ++i) {
    auto it = files.find(node + "#" + std::to_string(i));
    if (it == files.end()) break;
    out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace gw::comfy
