#pragma once
// What an install claims before it fetches anything (the terminal installer before boot, the
// window's boot, prefetch and commit): an installer file whose payload overlay is damaged stops
// at once when offline (nothing could stand in for the files it was to carry); and only one
// install runs at a time per home and sandbox (the install lock, held by the engine from then on).
#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

// Ok once the engine holds the install lock (taken now, or earlier). When an engine that
// owns_tool_links takes it, the tools' links are pointed at this program's file before any claim
// returns ok (a failure there is logged, "warn"). Fails with the text the user
// sees: damaged_installer_text when offline with a damaged overlay, another_setup_text when
// another install holds the lock, or why the lock could not be taken. Online, a damaged overlay
// is logged ("warn") once, when the lock is taken, and the install goes on from the feed.
// Any thread; calls are serialised, and may wait up to 200 ms (see take_install_lock).
base::Status claim_install(Engine& engine);

}  // namespace installer
