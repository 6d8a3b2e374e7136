// The inputs a replay driver runs: the fuzz corpus, built into the program.
#pragma once

#include <cstddef>

namespace gw::fuzz {

struct ReplayInput {
  const char* name;  //!< the corpus file's name; null ends the table
  const unsigned char* bytes;
  std::size_t size;
};

}  // namespace gw::fuzz

//! Ends with a null name.
extern const gw::fuzz::ReplayInput kReplayInputs[];
