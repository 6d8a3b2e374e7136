// Helpers of the console commands, exposed for their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include "i18n/i18n.h"
#include "link/link.h"

namespace gw::cli {

//! The id of the entry whose label equals `target` without regard to case,
//! else of the entry at position `target` (from 1), else none.
std::optional<std::int64_t> findEntry(const std::vector<link::AllowEntry>& entries, int max,
                                      const std::string& target);

//! "1h2m3s", "4m0s", "7s", "0s": a duration rounded to the second.
std::string formatDuration(std::chrono::nanoseconds d);

//! The owner's wording of an error text: connection refused, time-out and
//! unknown host get catalog texts; anything else is returned unchanged.
std::string friendly(const i18n::Catalog& catalog, const std::string& error);

//! The owner's name of a capability: the text of its catalog key. An id this
//! program does not know (from an older history, say) gets the text of
//! "cap." + id, as the catalog answers it.
std::string capabilityLabel(const i18n::Catalog& catalog, const std::string& id);

//! MiB as GB for the console: no decimal, or one below 10 GB when not a
//! whole number; a comma for the decimal point except in English.
std::string formatGB(std::int64_t mib, const std::string& lang);

}  // namespace gw::cli
