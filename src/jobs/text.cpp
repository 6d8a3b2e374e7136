// Text and vision jobs: a chat answer from the local Ollama server, streamed
// while it is written.
#include <algorithm>

#include "core/no_destructor.h"
#include "core/text.h"
#include "jobs/jobs.h"
#include "net/http.h"

namespace gw::jobs {

using json::Json;
using json::OrderedJson;

namespace {

// Ceilings in runes, not bytes, since ParseText measures with text::RuneCount. The last one
// applies to the sum of the messages, not to each.
struct Limits {
  std::size_t prompt, system, conversation;
};

Limits limitsFor(const std::string& purpose) {
  if (purpose == "map") return {150000, 30000, 150000};
  return {20000, 8000, 20000};
}

}  // namespace

// Found by the JSON helpers through argument-dependent lookup.
Result<void> Decode(const Json& v, ChatMsg& m) {
  json::ObjectReader r(v);
  r.Field("role", m.role).Field("content", m.content);
  return r.Status();
}

// The retry flag of each refusal follows its cause. Limits and models that belong to this client
// (max_tokens, num_ctx, lent) give true, since another worker may accept the same job; a request
// that is bad in itself gives false.
Result<TextParams> ParseText(std::string_view raw, const std::vector<std::string>& lent, bool vision,
                             int text_ctx_max, int text_tokens_max, int /*text_seconds_max*/) {
  TextParams p;
  {
    GW_ASSIGN_OR_RETURN(const json::Json v, readParams(raw, "paramètres illisibles", [&](json::ObjectReader& r) {
      r.Field("model", p.model)
          .Field("system", p.system)
          .Field("prompt", p.prompt)
          .Field("temperature", p.temperature)
          .Field("max_tokens", p.max_tokens)
          .Field("images", p.images)
          .Field("purpose", p.purpose)
          .Field("num_ctx", p.num_ctx)
          .Field("messages", p.messages)
          .Field("no_think", p.no_think);
    }));
    // The schema is kept as raw text, and chatRequest parses it into ordered JSON, so its members
    // go out in the order they were written. A null schema counts as absent.
    if (const Json* schema = json::Member(v, "schema"); schema && !schema->is_null()) {
      auto members = json::RawMembers(raw);
      const json::RawMember* m = members.has_value() ? json::FindRaw(*members, "schema") : nullptr;
      if (m != nullptr) p.schema = std::string(m->value);
    }
  }
  p.prompt = std::string(text::TrimSpace(p.prompt));
  const Limits limits = limitsFor(p.purpose);
  if (p.prompt.empty()) return fail("demande vide", false);
  if (text::RuneCount(p.prompt) > limits.prompt) return fail("demande trop longue", false);
  if (text::RuneCount(p.system) > limits.system) return fail("consigne trop longue", false);
  if (p.temperature < 0 || p.temperature > 2) return fail("température hors limites", false);
  // The ceiling is at least 4096: a client set to 2048 still accepts 4096, and one set to 8192
  // accepts 8192. The same holds for num_ctx below.
  if (p.max_tokens < 0 || p.max_tokens > std::max(4096, text_tokens_max))
    return fail("réponse plus longue que ce que ce client permet", true);
  if (p.num_ctx < 0 || p.num_ctx > std::max(4096, text_ctx_max))
    return fail("mémoire de travail plus grande que ce que ce client permet", true);
  if (std::find(lent.begin(), lent.end(), p.model) == lent.end())
    return fail(text::Sprintf("modèle non prêté ici : %s", p.model.c_str()), true);
  if (!vision && !p.images.empty()) return fail("images refusées pour un travail de texte", false);
  if (vision && p.images.empty()) return fail("aucune image", false);
  if (p.images.size() > 4) return fail("trop d'images", false);
  for (const auto& image : p.images) {
    if (auto err = checkImage(image)) return *err;
  }
  if (p.messages.size() > 200) return fail("trop de messages", false);
  std::size_t conversation = 0;
  // A system role is refused here because the system text has its own field and limit. The sum
  // counts: 120 messages of 200 runes make 24000, over the default 20000.
  for (const auto& m : p.messages) {
    if (m.role != "user" && m.role != "assistant") return fail("message illisible", false);
    conversation += text::RuneCount(m.content);
  }
  if (conversation > limits.conversation) return fail("conversation trop longue", false);
  // Zero means unset. RunText divides by max_tokens for its progress, so this default also keeps
  // the divisor above zero.
  if (p.max_tokens == 0) p.max_tokens = 1024;
  return p;
}

namespace {

net::Client& ollamaClient() {
  // One client for the process so that jobs reuse connections to Ollama.
  static NoDestructor<net::Client> client(net::ClientOptions{});
  return *client;
}

// Sends the system text first, then either the conversation or a single user turn. The
// conversation takes the place of the prompt, except when there are images: then the prompt and
// its images go alone and the messages are left out.
std::string chatRequest(const TextParams& p) {
  OrderedJson messages = OrderedJson::array();
  if (!text::TrimSpace(p.system).empty()) messages.push_back({{"role", "system"}, {"content", p.system}});
  if (p.messages.empty() || !p.images.empty()) {
    OrderedJson user = {{"role", "user"}, {"content", p.prompt}};
    if (!p.images.empty()) user["images"] = p.images;
    messages.push_back(std::move(user));
  } else {
    for (const auto& m : p.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  OrderedJson options = {{"num_predict", p.max_tokens}};
  // Zero leaves temperature and num_ctx out of the request, so Ollama applies its own values.
  if (p.temperature > 0) options["temperature"] = p.temperature;
  if (p.num_ctx > 0) options["num_ctx"] = p.num_ctx;
  OrderedJson req = {{"model", p.model}, {"messages", std::move(messages)}, {"stream", true}, {"options", options}};
  // The last argument turns parse exceptions off; the text was cut from a document that had
  // already parsed.
  if (p.schema) req["format"] = OrderedJson::parse(*p.schema, nullptr, false);
  if (p.no_think) req["think"] = false;
  return json::Dump(req);
}

// Bounds the text held while waiting for a line feed.
constexpr std::size_t kMaxLine = 1 << 20;
// What an error answer holds beyond this is dropped.
constexpr std::size_t kMaxErrorBody = 64 << 10;

}  // namespace

// The sink cuts the reply into lines and handleLine reads each one, leaving its findings in the
// captured locals. A finished or failed stream is stopped by returning an Error from the sink, so
// the outcome is read from done and stream_error first, and the client's own result counts after
// them.
Result<std::string> RunText(const Context& ctx, const std::string& ollama_url, const Progress& progress,
                            const std::function<void(std::string_view)>& partial, const TextParams& params) {
  std::string base = ollama_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::string answer;
  std::string line;
  std::string error_body;
  int status = 0;
  bool done = false;
  std::optional<Error> stream_error;
  std::size_t pieces = 0;
  bool reported = false;
  auto last_report = std::chrono::steady_clock::now();

  const auto handleLine = [&](std::string_view text) -> Result<void> {
    auto v = json::Parse(text);
    if (!v.has_value() || !v->is_object()) return Ok();  // undecodable lines are skipped
    std::string err_text;
    std::string content;
    bool line_done = false;
    json::ObjectReader r(*v);
    r.Field("error", err_text).Field("done", line_done);
    if (const Json* message = json::Member(*v, "message")) json::ObjectReader(*message).Field("content", content);
    if (!err_text.empty()) {
      stream_error = fail("Ollama : " + err_text, true);
      return Error("stop");
    }
    // Handled before line_done, so text carried by the closing line is kept.
    if (!content.empty()) {
      // Tested before appending, so the answer can pass the cap by part of one piece. After that
      // the pieces are still counted, but neither stored nor passed to partial.
      if (answer.size() < kMaxAnswerBytes) {
        answer += content;
        if (partial) partial(content);
      }
      const auto now = std::chrono::steady_clock::now();
      // The first piece reports at once, later ones at most once a second.
      if (!reported || now - last_report >= std::chrono::seconds(1)) {
        reported = true;
        last_report = now;
        // Each piece counts as one token: with max_tokens 1024 and 511 earlier pieces, 512 * 100 /
        // 1024 gives 50. The cap of 95 holds for answers with more pieces than that.
        const long long pct = std::min<long long>(95, (static_cast<long long>(pieces) + 1) * 100 / params.max_tokens);
        if (progress) progress(static_cast<int>(pct), "generating");
      }
      ++pieces;
    }
    if (line_done) {
      done = true;
      return Error("stop");
    }
    return Ok();
  };

  net::Request req;
  req.method = "POST";
  req.url = base + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = chatRequest(params);
  req.sink = [&](const net::ResponseHead& head, std::string_view chunk) -> Result<void> {
    status = head.status;
    if (status != 200) {
      // With 60 KiB held, a 10 KiB chunk adds 4 KiB. Returning Ok lets the answer finish, so that
      // its status and message can be reported below.
      const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, error_body.size());
      error_body.append(chunk.substr(0, room));
      return Ok();
    }
    // Chunks need not end at a line feed. With "ab\ncd", "ab" completes the pending line and is
    // handled, while "cd" waits in line for the next chunk.
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (line.size() + chunk.size() > kMaxLine) return Error("line too long");
        line.append(chunk);
        break;
      }
      if (line.size() + nl > kMaxLine) return Error("line too long");
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      GW_TRY(handleLine(line));
      line.clear();
    }
    return Ok();
  };

  if (progress) progress(0, "loading");
  auto resp = ollamaClient().Do(ctx, req);
  // When handleLine stops the stream, GW_TRY returns before line.clear(), so line is still full
  // here; testing both flags keeps it from being handled twice.
  if (!done && !stream_error && resp.has_value() && status == 200 && !line.empty()) {
    (void)handleLine(line);  // a last line without its line feed
  }
  if (stream_error) return *stream_error;
  if (done) {
    std::string out(text::TrimSpace(answer));
    if (text::RuneCount(out) > kMaxAnswerRunes) out = std::string(text::TruncateRunes(out, kMaxAnswerRunes));
    return out;
  }
  // Tested before the transport errors, so a cancelled job returns a context error and not a
  // retryable one.
  if (ctx.Done()) return ctx.Check().error();
  // libcurl can reach the context's deadline a moment before the context's
  // own clock does; the client then says so in the error's kind.
  if (!resp.has_value() && ctxErr(resp.error())) return resp.error();
  if (!resp.has_value()) {
    // status is set by the sink, so 200 here means the answer had begun before the transfer broke.
    if (status == 200) return fail("réponse d'Ollama interrompue", true);
    return fail("Ollama injoignable", true);
  }
  if (resp->status != 200) {
    std::string err_text;
    if (auto v = json::Parse(error_body); v.has_value()) json::ObjectReader(*v).Field("error", err_text);
    // Ollama answers 404 for a model it does not have, which another worker may have. Other 4xx
    // codes blame the request and are final.
    const bool retry = resp->status == 404 || resp->status >= 500;
    return fail(text::Sprintf("Ollama : %d %s", resp->status, err_text.c_str()), retry);
  }
  // The stream ended without a done line, so the partial text is not returned as an answer.
  return fail("réponse d'Ollama interrompue", true);
}

}  // namespace gw::jobs
