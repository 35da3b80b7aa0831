#pragma once
// The progress snapshot's values: what the tick event carries and the snapshot command and the
// terminal's table show (build_snapshot in snapshot.h makes one).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/src/engine/phase.h"

namespace installer {

// Bytes moved, expected and the smoothed rate (bytes per second) of a set of downloads; the time
// left is told from the rate of those that still have bytes to move (a finished one's rate fades
// out, but moves none of the bytes left).
struct ProgressTotals {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double rate = 0;
  double rate_left = 0;
};

// A download's next try, while it waits for it after a failed one.
struct NextTry {
  std::int64_t in_s = 0;  // seconds until it begins, rounded up
  int number = 0;         // 2..tries
  int tries = 0;
  std::string why;        // the cause of the failed try
};

struct ComponentProgress {
  std::string id;
  Phase phase = Phase::idle;  // as shown: a waiting component whose download runs shows fetching
  std::string msg;
  ProgressTotals bytes;
  std::uint64_t verified = 0;
  std::optional<std::int64_t> elapsed_ms;  // from its first working phase to its final one (or now)
  // A download of it has moved no byte for kStallAfter while a try of it runs.
  bool stalled = false;
  // Such a stalled try is its download's last: no try follows its failure.
  bool last_try = false;
  // A download of it waits between tries (the soonest next try when several do).
  std::optional<NextTry> next_try;
};

// How the last saved keys fared in the app's key store, as the page and the terminal say it.
enum class SealState : unsigned char { none, pending, sealed, failed };
struct KeySeal {
  SealState state = SealState::none;
  std::vector<std::string> providers;  // the provider ids of the last save
  std::string error;                   // why the last seal failed
  bool after_launch = false;           // sealed once the app had been opened: it reads them when it next starts
  std::uint64_t seq = 0;               // counts every change, so that a reader sees a new outcome as new
  bool operator==(const KeySeal&) const = default;
};

struct Snapshot {
  std::uint64_t t = 0;  // ms since the engine's start
  std::string sig;      // changes when something worth redrawing changed
  std::vector<ComponentProgress> comps;  // in manifest order
  ProgressTotals totals;                 // over what is not skipped
  ProgressTotals core;                   // over the core set
  bool committed = false;
  bool core_ready = false;
  bool all_done = false;
  bool app_in_place = false;  // as the last milestone found it
  bool launched = false;
  bool app_running = false;  // the app bundle the launch opened runs (told once all is done)
  std::optional<std::int64_t> committed_at_ms;  // ms since the engine's start
  std::optional<std::int64_t> all_done_at_ms;
  KeySeal keys;
};

}  // namespace installer
