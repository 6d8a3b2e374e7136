// Scripted failures and delays shared by the fakes of the local servers.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace gw::testing {

class FaultTable {
 public:
  //! Requests of `method` whose path begins with `path_prefix` get this answer.
  void Fail(std::string method, std::string path_prefix, int status, std::string body = "");
  //! Their answer (scripted or real) goes out after `delay`.
  void Delay(std::string method, std::string path_prefix, std::chrono::milliseconds delay);
  void Clear();

  //! Applies the table around a route's own handler.
  HttpHandler Wrap(HttpHandler handler);

 private:
  struct Entry {
    std::string method;
    std::string prefix;
    std::optional<HttpResponse> answer;
    std::chrono::milliseconds delay{0};
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace gw::testing
