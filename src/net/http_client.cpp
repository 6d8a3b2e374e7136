// libcurl behind the Client of http.h.
//
// Each transfer runs on the multi interface with one easy handle, so that the
// end of the caller's context can wake the wait at once (curl_multi_wakeup)
// instead of waiting for the next progress tick. A (multi, easy) pair keeps
// its connection cache between transfers; idle pairs wait in a small pool,
// which is how sequential requests reuse one connection and concurrent ones
// each get their own.
#include "net/faults.h"
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "core/mutex.h"
#include "core/text.h"
#include "platform/platform.h"

namespace gw::net {
namespace {

// libcurl wants its global set-up done once, before any other thread uses
// it; a function-local static gives exactly that.
void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string methodWord(std::string_view method) {
  // "GET" → "Get", the way transport errors name the request.
  std::string word = text::ToLower(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// One reusable transfer slot: the multi handle owns the connection cache.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool valid() const { return multi != nullptr && easy != nullptr; }
};

// Everything one transfer's callbacks touch.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  ResponseHead head;
  bool head_ready = false;
  std::optional<Error> failure;  // set by a callback that stopped the transfer
  std::atomic<bool> cancelled{false};
  CURL* easy = nullptr;
  std::size_t received = 0;

  void finishHead() {
    if (head_ready) return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head_ready = true;
  }
};

Error tooLarge(const Request& req, std::size_t limit) {
  return Error(text::Sprintf("%s %s: réponse trop grande (plus de %zu octets)", methodWord(req.method).c_str(),
                             text::Quote(req.url).c_str(), limit),
               ErrorKind::TooLarge);
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 100 Continue or a redirect): only the
    // last one's headers describe the body we keep.
    t->head.headers.clear();
    t->head_ready = false;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(text::TrimSpace(line.substr(0, colon)));
  std::string value(text::TrimSpace(line.substr(colon + 1)));
  const Request& req = *t->request;
  if (!req.sink && text::EqualFold(name, "Content-Length")) {
    // Refuse an announced oversize body before any of it arrives. Redirect
    // answers carry their own small bodies, so only a final status counts.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status >= 300 && status < 400;
    auto announced = text::ParseInt(value);
    if (!redirect && announced.has_value() && *announced > 0 &&
        static_cast<std::uint64_t>(*announced) > req.max_body_bytes) {
      t->failure = tooLarge(req, req.max_body_bytes);
      return 0;
    }
  }
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const Request& req = *t->request;
  if (t->cancelled.load(std::memory_order_relaxed)) return 0;
  t->finishHead();
  if (req.sink) {
    auto r = req.sink(t->head, std::string_view(data, n));
    if (!r.has_value()) {
      t->failure = std::move(r).error();
      return 0;
    }
    return n;
  }
  // libcurl does not stop a body of unannounced length at its own size
  // option, so the limit is enforced here, on what actually arrived.
  if (t->received + n > req.max_body_bytes) {
    t->failure = tooLarge(req, req.max_body_bytes);
    return 0;
  }
  t->response.body.append(data, n);
  t->received += n;
  return n;
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

bool hasHeader(const Headers& headers, std::string_view name) { return FindHeader(headers, name) != nullptr; }

std::string noProxyList() {
  // Never send loopback requests through a proxy from the environment: the
  // local servers are reached directly.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto v = platform::GetEnv(name); v.has_value() && !v->empty()) {
      list += ",";
      list += *v;
    }
  }
  return list;
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 30; ++i) {
    const unsigned v = rd();
    b.push_back(kHex[v & 15u]);
    b.push_back(kHex[(v >> 4) & 15u]);
  }
  return b;
}

}  // namespace

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// The owner-facing words for a socket error number (errno here, a
// Winsock code on Windows), or empty for one without words of ours.
std::string socketErrorWords(long os_errno) {
  if (os_errno == 0) return "";
#ifdef _WIN32
  switch (os_errno) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "connection timeout";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    default: return text::Sprintf("socket error %ld", os_errno);
  }
#else
  switch (os_errno) {
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "connection timeout";
    default: return std::strerror(static_cast<int>(os_errno));
  }
#endif
}

// Which certificates are trusted, the same for every HTTPS and WSS
// connection (see the WebSocket client): the system's roots, plus the file
// named by SSL_CERT_FILE when set.
void setTrust(CURL* easy, const std::optional<std::string>& ca_file) {
#ifdef _WIN32
  // Built with OpenSSL, libcurl has no roots of its own on Windows: they are
  // in the system's certificate store.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (ca_file.has_value() && !ca_file->empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
#else
  if (ca_file.has_value() && !ca_file->empty()) {
    // A named file replaces libcurl's bundle; the system folder keeps the
    // system's roots trusted beside it.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, X509_get_default_cert_dir());
  }
#endif
}

struct Client::Impl {
  ClientOptions options;
  Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle GW_GUARDED_BY(mu);
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> connections{0};
  std::string no_proxy = noProxyList();
  std::optional<std::string> ca_file = platform::GetEnv("SSL_CERT_FILE");

  std::unique_ptr<Slot> take() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  void give(std::unique_ptr<Slot> slot) {
    MutexLock lock(mu);
    if (idle.size() < options.max_idle) idle.push_back(std::move(slot));
  }

  Result<Response> run(const Context& ctx, const Request& req);
};

Result<Response> Client::Impl::run(const Context& ctx, const Request& req) {
  GW_TRY(ctx.Check());
  auto slot = take();
  if (!slot->valid()) return Error("http: cannot create a transfer handle");
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.request = &req;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The request's limit, else the client's, and never past the context.
  std::chrono::milliseconds limit = req.timeout.count() > 0 ? req.timeout : options.timeout;
  bool limit_from_context = false;
  if (auto remaining = ctx.Remaining(); remaining.has_value()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*remaining);
    if (left.count() <= 0) {
      auto state = ctx.Check();
      return state.has_value() ? Context::DeadlineError() : std::move(state).error();
    }
    if (limit.count() <= 0 || left <= limit) {
      limit = left;
      limit_from_context = true;
    }
  }

  std::string body;
  const std::string* send_body = &req.body;
  curl_slist* header_list = nullptr;
  Headers headers = req.headers;
  if (!req.form.empty()) {
    std::string boundary;
    body = EncodeForm(req.form, boundary);
    send_body = &body;
    if (!hasHeader(headers, "Content-Type")) headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  }
  for (const auto& [name, value] : headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for uploads, and no invented
  // form-urlencoded type on bodies whose caller named none.
  header_list = curl_slist_append(header_list, "Expect:");
  if (!hasHeader(headers, "Content-Type")) header_list = curl_slist_append(header_list, "Content-Type:");

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  setTrust(easy, ca_file);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (limit.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  const std::string& method = req.method;
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send_body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, send_body->data());
  }

  requests.fetch_add(1, std::memory_order_relaxed);
  CURLM* multi = slot->multi;
  curl_multi_add_handle(multi, easy);
  // Cancellation wakes the poll below at once; the flag also makes the
  // callbacks refuse more data in case libcurl is inside a callback.
  auto registration = ctx.OnDone([&t, multi] {
    t.cancelled.store(true, std::memory_order_relaxed);
    curl_multi_wakeup(multi);
  });
  CURLcode code = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (t.cancelled.load(std::memory_order_relaxed)) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }
  registration = DoneRegistration();
  long new_connections = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (code == CURLE_OK) t.finishHead();
  // Removing an unfinished transfer closes its connection, so an aborted
  // body never leaks into the next request.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(header_list);
  connections.fetch_add(static_cast<std::uint64_t>(std::max(0L, new_connections)), std::memory_order_relaxed);
  give(std::move(slot));

  if (code == CURLE_OK) {
    Response resp = std::move(t.response);
    resp.status = t.head.status;
    resp.headers = std::move(t.head.headers);
    return resp;
  }
  // The context's end explains any failure that follows it.
  if (ctx.Done()) return ctx.Check().error();
  // The context's deadline was the transfer's limit: libcurl may notice it a
  // moment before the context's own timer does.
  if (code == CURLE_OPERATION_TIMEDOUT && limit_from_context) return Context::DeadlineError();
  if (t.failure.has_value()) return std::move(*t.failure);

  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (errbuf[0] != '\0' && detail.find(curl_easy_strerror(code)) == std::string::npos) {
    detail = std::string(curl_easy_strerror(code)) + ": " + detail;
  }
  // "Couldn't connect to server" alone does not say why. The reason is
  // named from the result code and the socket error number, in the same
  // words on every system, since the owner's messages are chosen by them:
  // the library's and the system's own texts differ between platforms and
  // versions ("Unknown error" for a refused connection on Windows).
  if (const std::string why = socketErrorWords(os_errno); !why.empty()) {
    if (!text::ContainsFold(detail, why)) detail += " (" + why + ")";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    detail += " (timeout)";
  } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    detail += " (no such host)";
  }
  return Error(text::Sprintf("%s %s: %s", methodWord(req.method).c_str(), text::Quote(req.url).c_str(), detail.c_str()));
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  GW_TRY(internal::Injected(FaultOp::Request, request.url));
  return impl_->run(ctx, request);
}

Result<Response> Client::Get(const Context& ctx, std::string url, std::size_t max_body_bytes) {
  Request req;
  req.url = std::move(url);
  req.max_body_bytes = max_body_bytes;
  return Do(ctx, req);
}

Result<Response> Client::PostJSON(const Context& ctx, std::string url, std::string json_body,
                                  std::size_t max_body_bytes) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(json_body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.max_body_bytes = max_body_bytes;
  return Do(ctx, req);
}

ClientStats Client::Stats() const {
  return ClientStats{impl_->requests.load(), impl_->connections.load()};
}

Result<void> StatusError(const Response& response) {
  if (response.status < 400) return Ok();
  return Error::Http(response.status, text::Sprintf("HTTP %d", response.status));
}

namespace {
std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                          c == '@')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::string EncodeForm(const std::vector<FormPart>& parts, std::string& boundary) {
  boundary = randomBoundary();
  std::size_t total = 64;
  for (const auto& p : parts) total += p.data.size() + p.name.size() + p.file_name.size() + 160;
  std::string out;
  out.reserve(total);
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=" + text::Quote(p.name);
    if (!p.file_name.empty()) out += "; filename=" + text::Quote(p.file_name);
    out += "\r\n";
    std::string type = p.content_type;
    if (type.empty() && !p.file_name.empty()) type = "application/octet-stream";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    out += "\r\n";
    out += p.data;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace gw::net
