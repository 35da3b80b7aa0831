// Who is let in and who gives way at the connection cap (admission.h): the seats of the
// connections of every server that shares one admission, by peer, under one lock; the choice of
// the connection that gives way for a newcomer, and its eviction on that connection's thread.
#include "base/http/admission.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fmt/format.h>

#include "base/http/server_core.h"

namespace base::http {

namespace {

// Descriptors the connections leave to the rest of the process when nothing says what it really
// holds: its files, the event queues of its I/O threads, its own outgoing connections.
constexpr std::uint64_t kDescriptorReserve = 256;
// Connections asked to give way and not yet gone beyond which no newcomer is accepted: each still
// holds its descriptor beside the newcomer's.
constexpr std::size_t kMostGivingWay = 8;

// Each connection holds a descriptor: the process may use as many as the system lets it.
void raise_descriptor_limit() {
  static const bool raised = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    // A client that goes away mid-answer must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)raised;
}

// How many connections the process's descriptors hold with the reserve left over; half the limit
// when that is too small to keep the reserve.
std::size_t connections_that_fit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const std::uint64_t limit = r.rlim_cur;
  const std::uint64_t fit = limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(fit, SIZE_MAX));
}

using State = ConnectionAdmission::State;

// The connection that gives way for a newcomer of `newcomer`, with what its peer holds.
struct Choice {
  Seat* seat = nullptr;
  bool at_work = false;  // not in line: taken because its peer holds more than the newcomer's will
  std::size_t holds = 0;
};

// Peers that hold at least as many as the newcomer's will once it is in may give way, the one
// that holds the most first; within them a connection in line, the longest in line first, and,
// of a peer that holds more than the newcomer's will, a connection at work, the one that has moved
// no byte longest. `scope`: one server's connections (its own cap is reached), else all.
Choice choose(State& st, const ServerCore* scope, const PeerKey& newcomer) {
  const auto holds = [&](const PeerKey& key, const State::Peer& peer) -> std::size_t {
    if (!scope) return peer.staying;
    const auto it = scope->staying.find(key);
    return it == scope->staying.end() ? 0 : it->second;
  };
  const auto own_it = st.peers.find(newcomer);
  const std::size_t own = (own_it == st.peers.end() ? 0 : holds(newcomer, own_it->second)) + 1;
  struct Ranked {
    std::size_t holds;
    bool own;
    State::Peer* peer;
  };
  std::vector<Ranked> ranked;
  for (auto& [key, peer] : st.peers) {
    const bool is_own = key == newcomer;
    const std::size_t n = is_own ? own : holds(key, peer);
    if (n >= own) ranked.push_back({n, is_own, &peer});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.holds > b.holds; });
  const auto candidate = [&](const Seat* s) { return !s->asked && (!scope || &s->core == scope); };
  for (std::size_t level = 0; level < ranked.size();) {
    std::size_t end = level;
    while (end < ranked.size() && ranked[end].holds == ranked[level].holds) ++end;
    Seat* best = nullptr;
    std::int64_t best_since = Seat::kNotInLine;
    for (std::size_t i = level; i < end; ++i) {
      for (Seat* s : ranked[i].peer->seats) {
        const std::int64_t since = s->line_since.load(std::memory_order_relaxed);
        if (since < best_since && candidate(s)) best = s, best_since = since;
      }
    }
    if (best) return {best, false, ranked[level].holds};
    if (ranked[level].holds > own) {
      std::int64_t best_moved = INT64_MAX;
      for (std::size_t i = level; i < end; ++i) {
        if (ranked[i].own) continue;
        for (Seat* s : ranked[i].peer->seats) {
          const std::int64_t moved = s->moved_at.load(std::memory_order_relaxed);
          if (moved < best_moved && candidate(s)) best = s, best_moved = moved;
        }
      }
      if (best) return {best, true, ranked[level].holds};
    }
    level = end;
  }
  return {};
}

// Whether an answer of the newcomer's own peer waits on its client: one that may yet prove
// stalled, and give way.
bool own_answers_wait(State& st, const ServerCore* scope, const PeerKey& newcomer) {
  const auto it = st.peers.find(newcomer);
  if (it == st.peers.end()) return false;
  for (const Seat* s : it->second.seats) {
    if (!s->asked && (!scope || &s->core == scope) && s->waiting.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

std::optional<unsigned> ask_user(ConnectionGate& gate, const PeerAddress& local, const PeerAddress& peer) {
  try {
    return gate.peer_user(local, peer);
  } catch (...) {
    return std::nullopt;  // keyed by its address
  }
}

PeerKey PeerKey::of_address(const std::optional<PeerAddress>& peer) {
  PeerKey k;
  if (!peer) return k;
  k.kind = Kind::address;
  k.v6 = peer->v6;
  k.bytes = peer->bytes;
  return k;
}

PeerKey PeerKey::of_user(unsigned uid) {
  PeerKey k;
  k.kind = Kind::user;
  std::memcpy(k.bytes.data(), &uid, sizeof uid);
  return k;
}

std::string PeerKey::text(const std::optional<PeerAddress>& peer) const {
  if (kind == Kind::user) {
    unsigned uid = 0;
    std::memcpy(&uid, bytes.data(), sizeof uid);
    return fmt::format("uid {}", uid);
  }
  return peer ? peer->ip : std::string("a socket served as given");
}

ConnectionAdmission::ConnectionAdmission() : state_(std::make_unique<State>()) {
  raise_descriptor_limit();
  cap_ = connections_that_fit();
}

ConnectionAdmission::~ConnectionAdmission() = default;

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::process() {
  // Never destroyed: servers may outlive static destruction.
  static auto* shared = new std::shared_ptr<ConnectionAdmission>(std::make_shared<ConnectionAdmission>());
  return *shared;
}

std::size_t ConnectionAdmission::fit(std::uint64_t limit, std::uint64_t held, std::uint64_t reserve,
                                     std::size_t most) {
  const std::uint64_t taken = held + reserve;
  const std::size_t cap =
      limit > taken ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - taken, most)) : 0;
  std::lock_guard<std::mutex> g(state_->mu);
  cap_ = cap;
  state_->crowded = 2 * (state_->let_in - state_->evicting) >= cap;
  return cap;
}

std::size_t ConnectionAdmission::open() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->let_in;
}

// ---------------------------------------------------------------------------------------------
// The seats of one server

namespace {

void add_to_peer(State& st, Seat& seat) {
  State::Peer& peer = st.peers[seat.key];
  seat.at = peer.seats.size();
  peer.seats.push_back(&seat);
  if (!seat.asked) {
    ++peer.staying;
    ++seat.core.staying[seat.key];
  }
}

void remove_from_peer(State& st, Seat& seat) {
  const auto it = st.peers.find(seat.key);
  if (it == st.peers.end()) return;
  State::Peer& peer = it->second;
  Seat* last = peer.seats.back();
  peer.seats[seat.at] = last;
  last->at = seat.at;
  peer.seats.pop_back();
  if (!seat.asked) {
    --peer.staying;
    const auto here = seat.core.staying.find(seat.key);
    if (here != seat.core.staying.end() && --here->second == 0) seat.core.staying.erase(here);
  }
  if (peer.seats.empty()) st.peers.erase(it);
}

}  // namespace

void ServerCore::update_crowded() {
  auto& st = *admission->state_;
  st.crowded = 2 * (st.let_in - st.evicting) >= admission->cap();
  crowded = st.crowded || 2 * (let_in - evicting) >= options.max_connections;
}

ServerCore::Admission ServerCore::admit(Seat& seat, bool may_wait) {
  auto& st = *admission->state_;
  for (bool looked = false;; looked = true) {
    std::unique_lock<std::mutex> g(st.mu);
    const bool listed = seat.peer && !seat.peer->loopback();
    if (listed && per_address[seat.peer->bytes] >= options.max_connections_per_address) {
      tell(seat.peer->bytes, fmt::format("http {}:{}: {} has {} connections open \u2014 closing its new ones", ip, port,
                                         seat.peer->ip, per_address[seat.peer->bytes]));
      return Admission::refused;
    }
    const bool server_full = let_in >= options.max_connections + evicting;
    if (server_full || st.let_in >= admission->cap() + st.evicting) {
      // Who each peer is decides who gives way: users not yet looked up are, once.
      if (!looked && (st.to_look_up > 0 || seat.local)) {
        g.unlock();
        look_up_users(seat);
        continue;
      }
      const ServerCore* scope = server_full ? this : nullptr;
      const std::size_t open = server_full ? let_in - evicting : st.let_in - st.evicting;
      const char* where = server_full ? "" : " in this process";
      const Choice c = choose(st, scope, seat.key);
      if (!c.seat) {
        if (may_wait && own_answers_wait(st, scope, seat.key)) return Admission::later;
        tell({server_full ? std::uint8_t{0} : std::uint8_t{0xFC}},
             fmt::format("http {}:{}: {} connections open{} \u2014 closing new ones", ip, port, open, where));
        return Admission::refused;
      }
      if (c.at_work) {
        tell({server_full ? std::uint8_t{0xFB} : std::uint8_t{0xFA}},
             fmt::format("http {}:{}: {} connections open{} \u2014 closing busy ones of {}, which holds {}", ip, port,
                         open, where, c.seat->key.text(c.seat->peer), c.holds));
      } else {
        tell({server_full ? std::uint8_t{0xFF} : std::uint8_t{0xFD}},
             fmt::format("http {}:{}: {} connections open{} \u2014 closing the stalled ones", ip, port, open, where));
      }
      Seat& gone = *c.seat;
      remove_from_peer(st, gone);  // out of the counts of those that stay
      gone.asked = true;
      add_to_peer(st, gone);
      ++st.evicting;
      ++gone.core.evicting;
      // A server that is stopping runs nothing more: its connections close on their own.
      (void)gone.core.post(gone.io, [conn = gone.conn] {
        if (auto c = conn.lock()) c->evict();
      });
    }
    seat.counted = true;
    ++st.let_in;
    ++let_in;
    add_to_peer(st, seat);
    if (listed) ++per_address[seat.peer->bytes];
    if (seat.local) ++st.to_look_up;
    update_crowded();
    return Admission::admitted;
  }
}

bool ServerCore::room_to_accept() const { return admission->state_->evicting.load() < kMostGivingWay; }

std::size_t ServerCore::peer_holds(const Seat& seat) {
  auto& st = *admission->state_;
  std::lock_guard<std::mutex> g(st.mu);
  const auto it = st.peers.find(seat.key);
  return it == st.peers.end() ? 0 : it->second.staying;
}

void ServerCore::release(Seat& seat) {
  auto& st = *admission->state_;
  std::lock_guard<std::mutex> g(st.mu);
  if (!seat.counted) return;
  seat.counted = false;
  remove_from_peer(st, seat);
  if (seat.asked) {
    --st.evicting;
    --seat.core.evicting;
  }
  --st.let_in;
  --let_in;
  if (seat.peer && !seat.peer->loopback()) {
    auto it = per_address.find(seat.peer->bytes);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  if (seat.local) --st.to_look_up;
  update_crowded();
}

// Asks the gates who is at the other end of every counted loopback connection not yet looked up,
// and of `newcomer`'s, outside the lock (each lookup asks the system); then regroups them.
void ServerCore::look_up_users(Seat& newcomer) {
  auto& st = *admission->state_;
  struct Lookup {
    std::shared_ptr<Seat> seat;
    std::shared_ptr<ConnectionGate> gate;
    PeerAddress local, peer;
    std::optional<unsigned> user;
  };
  std::vector<Lookup> todo;
  {
    std::lock_guard<std::mutex> g(st.mu);
    for (auto& [key, peer] : st.peers) {
      for (Seat* s : peer.seats) {
        if (!s->local || s->looking) continue;
        s->looking = true;
        todo.push_back({s->shared_from_this(), s->core.options.gate, *s->local, *s->peer, std::nullopt});
      }
    }
  }
  if (newcomer.local) {
    if (const auto user = ask_user(*options.gate, *newcomer.local, *newcomer.peer)) {
      newcomer.key = PeerKey::of_user(*user);
    }
    newcomer.local.reset();
  }
  for (auto& l : todo) l.user = ask_user(*l.gate, l.local, l.peer);
  std::lock_guard<std::mutex> g(st.mu);
  for (auto& l : todo) {
    Seat& s = *l.seat;
    s.looking = false;
    if (!s.counted || !s.local) continue;
    s.local.reset();
    --st.to_look_up;
    if (!l.user) continue;  // keyed by its address
    remove_from_peer(st, s);
    s.key = PeerKey::of_user(*l.user);
    add_to_peer(st, s);
  }
}

}  // namespace base::http
