// The job kinds the worker knows, and the facts every layer needs about
// them: the id the hub and the settings use, the time limit of a job, the
// catalog key of its label, whether this build has a runner for it and
// whether the owner chooses its models.
//
// This is the only place the ids are spelled. It sits in core, below the
// settings, detection, the agent and the console that all read it; it holds
// plain constants and includes nothing heavy.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gw::capability {

//! In the order the announcement lists the kinds it runs.
enum class Id : std::uint8_t { kText, kVision, kTextures, kBgRemoval, kObjects3D, kRetexture, kAudio };

struct Info {
  Id id;
  std::string_view name;  //!< the id on the wire and in the settings
  //! A job's time limit from its acceptance; zero means the settings' text
  //! limit (text_seconds_max), which the owner chooses.
  std::chrono::seconds limit;
  std::string_view catalog_key;  //!< the label shown to the owner
  bool runner;                   //!< this build runs jobs of this kind
  bool chooses_models;           //!< the owner lends a chosen list of its models
};

inline constexpr std::array<Info, 7> kTable = {{
    {Id::kText, "text", std::chrono::seconds(0), "cap.text", true, true},
    {Id::kVision, "vision", std::chrono::seconds(0), "cap.vision", true, false},
    {Id::kTextures, "textures", std::chrono::seconds(570), "cap.textures", true, true},
    {Id::kBgRemoval, "bg_removal", std::chrono::seconds(110), "cap.bg_removal", true, false},
    {Id::kObjects3D, "objects3d", std::chrono::seconds(870), "cap.objects3d", true, false},
    {Id::kRetexture, "retexture", std::chrono::seconds(450), "cap.retexture", true, false},
    {Id::kAudio, "audio", std::chrono::seconds(290), "cap.audio", true, false},
}};

//! The kinds that detection evaluates, in the order of its report (and of
//! the console's lists). Vision is not among them: it is derived from the
//! text models when announcing.
inline constexpr std::array<Id, 6> kDetected = {Id::kTextures,  Id::kObjects3D, Id::kBgRemoval,
                                                Id::kRetexture, Id::kAudio,     Id::kText};

constexpr const Info& Of(Id id) { return kTable[static_cast<std::size_t>(id)]; }
constexpr std::string_view Name(Id id) { return Of(id).name; }

//! The row of a wire id, or null for an id this program does not know.
constexpr const Info* Find(std::string_view name) {
  for (const Info& info : kTable) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

constexpr bool Is(std::string_view name, Id id) { return name == Name(id); }

//! Whether a table keyed by kind (entries with a `capability` member) lists
//! exactly the kinds whose models are chosen: for the static_asserts of the
//! tables that must follow this one.
template <class Entries>
constexpr bool ListsTheModelChoosers(const Entries& entries) {
  for (const Info& info : kTable) {
    bool listed = false;
    for (const auto& e : entries) listed = listed || e.capability == info.id;
    if (listed != info.chooses_models) return false;
  }
  return true;
}

constexpr bool tableFollowsIds() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(tableFollowsIds(), "kTable holds one row per Id, in the order of Id");

}  // namespace gw::capability
