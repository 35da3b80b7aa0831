#pragma once
// Who is let in and who gives way at the connection cap, for every server that shares it (the
// app's servers share one; a server given none shares the process's own). Connections only report
// their progress to it. At the cap a newcomer takes the place of a connection of the peer that
// holds the most (a peer is the local user at the other end of a loopback connection when the
// server's gate names one, else the address), so that a flood only ever crowds out itself:
//   - a peer that holds at least as many as the newcomer's will, once it is in, gives way, the
//     one that holds the most first;
//   - within it, a connection that may give way (idle, waiting for its body, or whose client has
//     stopped taking its answer), the one longest in that state; else, only when the peer holds
//     more than the newcomer's will, the connection at work that has moved no byte longest;
//   - with none, the newcomer is refused, or held a moment while answers of its own peer wait on
//     clients that may yet prove stalled.
// The cap is never overshot: those let in, less those asked to give way, never exceed it.
// Thread-safe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace base::http {

struct ServerCore;

class ConnectionAdmission {
 public:
  // The cap fits the process's open-file limit (raised to its hard limit) with a reserve for the
  // process's other descriptors; fit() sets it from what the process really holds.
  ConnectionAdmission();
  ~ConnectionAdmission();
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // The one every server shares that names no other.
  static std::shared_ptr<ConnectionAdmission> process();

  // Connections its servers hold at once, all together.
  std::size_t cap() const { return cap_.load(); }
  // The cap becomes what `limit` descriptors hold once `held` of them are taken by what is not a
  // connection of this object's and `reserve` are kept for what the process opens meanwhile
  // (owner lookups, newcomers being judged, files, outgoing connections); at most `most`. Returns
  // the new cap (0 when nothing is left).
  std::size_t fit(std::uint64_t limit, std::uint64_t held, std::uint64_t reserve, std::size_t most);
  // Connections counted now, of all its servers (one asked to give way until it has gone).
  std::size_t open() const;

  struct State;  // base/http only

 private:
  friend struct ServerCore;
  std::atomic<std::size_t> cap_;
  std::unique_ptr<State> state_;
};

}  // namespace base::http
