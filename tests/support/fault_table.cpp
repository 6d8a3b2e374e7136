/*
 * Holds a locked list of scripted answers and delays and puts it in front of route handlers, which
 * read it on each request, so entries added or cleared after Wrap still count.
 */
#include "support/fault_table.h"

namespace gw::testing {

void FaultTable::Fail(std::string method, std::string path_prefix, int status, std::string body) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(method), std::move(path_prefix), HttpResponse::Text(std::move(body), status), {}});
}

void FaultTable::Delay(std::string method, std::string path_prefix, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(method), std::move(path_prefix), std::nullopt, delay});
}

void FaultTable::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

HttpHandler FaultTable::Wrap(HttpHandler handler) {
  return [this, handler](const HttpRequest& req) {
    std::optional<HttpResponse> answer;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      for (const auto& e : entries_) {
        if (e.method != req.method || !req.path.starts_with(e.prefix)) continue;
        // The first matching answer wins, but among delays the longest does: entries of 50 ms and
        // 200 ms make the table's delay 200 ms.
        if (e.answer.has_value() && !answer.has_value()) answer = e.answer;
        if (e.delay > delay) delay = e.delay;
      }
    }
    HttpResponse r = answer.has_value() ? *answer : handler(req);
    if (delay > r.delay) r.delay = delay;
    return r;
  };
}

}  // namespace gw::testing
