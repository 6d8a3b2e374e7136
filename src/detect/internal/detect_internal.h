// Pieces of detection shared between its files and reached by its tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "detect/detect.h"

namespace gw::net {
class Client;
}

namespace gw::detect::internal {

// ---- cards ----

//! Where nvidia-smi is: PATH, then SystemRoot\System32, then NVIDIA's fixed
//! folder. Error "nvidia-smi introuvable" when none qualifies.
Result<std::string> nvidiaSMI();
//! Comma-separated records (RFC 4180 quoting) of the output trimmed of white
//! space; leading spaces of fields skipped, any number of fields per record,
//! every field trimmed. A malformed text fails as a whole.
Result<std::vector<std::vector<std::string>>> readCSV(std::string_view text);
Result<std::vector<GPU>> parseGPUs(std::string_view text);
Result<std::vector<GPUProcess>> parseGPUProcesses(std::string_view text);
//! The whole number in the trimmed field, 0 when it is not one.
std::int64_t atoi(std::string_view field);

// ---- services ----

struct ProbeEntry {
  const char* node_class;
  const char* input;  //!< selection input to collect; "*" any; null: presence only
};
inline constexpr std::size_t kProbeCount = 51;
extern const std::array<ProbeEntry, kProbeCount> kProbeTable;

//! The values offered by a selection input of a node description, in either
//! of its two forms; none when no matching input has a list.
std::optional<std::vector<std::string>> comboChoices(const json::Json& description, std::string_view input);
//! Attention-cache bytes per token of context for one Ollama model, from
//! /api/show, cached for the life of the process under "name|size".
std::int64_t kvPerToken(const Context& ctx, std::string_view url, const std::string& name, std::int64_t size);
//! GET `url`; a status other than 200 is the error "HTTP %d"; the body is
//! decoded as JSON.
Result<json::Json> getJSON(const Context& ctx, const std::string& url);
//! POST `request` as JSON to `url`, then as getJSON.
Result<json::Json> postJSON(const Context& ctx, const std::string& url, const json::Json& request);
//! The one HTTP client of detection: 5 seconds per request.
net::Client& httpClient();

// ---- capabilities ----

bool isSDXL(std::string_view file_name);
//! The entries that pass `test`, sorted in ascending byte order.
std::vector<std::string> filter(const std::vector<std::string>& list, const std::function<bool(std::string_view)>& test);

}  // namespace gw::detect::internal
