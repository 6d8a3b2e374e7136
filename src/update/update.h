// Self-update: the start-up hand-over of a relaunched executable.
#pragma once

namespace gw::update {

//! Run first thing at start-up. A process relaunched by a self-update finds
//! GAVRIK_UPDATE_FROM (the old process id) and GAVRIK_UPDATE_MARKER (a file
//! the old process watches): it removes both from its environment, writes
//! "ok" to the marker, waits up to 30 s for the old process to end and
//! removes the ".old" and ".failed" copies beside the executable. On an
//! ordinary start it does nothing.
void Started();

}  // namespace gw::update
