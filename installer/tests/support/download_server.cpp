/*
 * Serves files over HTTP for download tests and can misbehave on request: refuse, stall, slow
 * down, send a wrong range or swap the file midway. Tests put files up by path, and serve()
 * answers each request from a copy of the file's settings and a shared body taken under one lock.
 * Sending then runs outside the lock and takes it again after each piece to keep the counters and
 * to notice a new version. A generation number per path tells running answers that they must end.
 */
#include "installer/tests/support/download_server.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/text/strings.h"

namespace installertest {

// What the request handlers and the test's own calls share. The mutex guards all of it, and no
// lock is held while bytes are written or a pause runs.
struct DownloadServer::State {
  mutable std::mutex mu;
  std::map<std::string, ServedFile> files;  // bodies kept apart: requests share them, never copy
  std::map<std::string, std::shared_ptr<const std::string>> bodies;
  std::map<std::string, int> active;  // per path: bodies in flight
  std::map<std::string, std::uint64_t> sent;        // per path: GET body bytes since the file was put
  std::map<std::string, std::uint64_t> generation;  // per path: bumped by replace(), which cuts answers

  // Under mu.
  void put(const std::string& path, ServedFile file) {
    // The bytes move into a shared constant string, so serve() can copy the ServedFile cheaply
    // under the lock, and an answer under way keeps its old bytes alive after the path gets new
    // ones.
    auto body = std::make_shared<const std::string>(std::move(file.body));
    file.body.clear();
    files[path] = std::move(file);
    bodies[path] = std::move(body);
    // The count towards replace_after starts afresh with each version.
    sent[path] = 0;
  }
  // The highest number of different paths that had a body in flight at the same time.
  int max_files = 0;
  int sending = 0;
  int stalled = 0;
};

namespace {

// Both ends are inclusive, as in the header; no last means up to the end of the file.
struct Range {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};

// "bytes=100-199" gives first 100 and last 199, and "bytes=100-" gives first 100 and no last.
// Where nothing is returned, serve() sends the whole file.
std::optional<Range> parse_range(const std::optional<std::string>& header) {
  if (!header || header->rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string value = header->substr(6);
  const auto dash = value.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto first = base::parse_u64_decimal(value.substr(0, dash));
  if (!first) return std::nullopt;
  Range r{*first, std::nullopt};
  if (dash + 1 < value.size()) r.last = base::parse_u64_decimal(value.substr(dash + 1));
  return r;
}

// Ends with the blank line that closes the head, so the body can follow in separate writes, or not
// at all for a HEAD.
std::string head_text(int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& hs) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : hs) out += n + ": " + v + "\r\n";
  return out + "\r\n";
}

// A strong ETag that changes with the bytes (FNV-1a of the body).
std::string etag_of(std::string_view body) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  // Two quotes, 16 hex digits and the closing null take 19 of the 24 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace

// The state exists before the server, whose handler uses it for every request.
DownloadServer::DownloadServer() : state_(std::make_shared<State>()) {
  server_ = std::make_unique<testsupport::ScriptedServer>(
      [this](const testsupport::SeenRequest& r, testsupport::ScriptedConnection& c) { serve(r, c); });
}

// The server goes first, because its handler calls serve() on this object and needs state_.
DownloadServer::~DownloadServer() { server_.reset(); }

namespace {

// The ETags made from the bodies, of the file and of the versions it becomes, before it is served.
void name_versions(ServedFile& file) {
  // An ETag set by the test is kept, so two versions can be given the same one on purpose.
  if (file.etag.empty()) file.etag = etag_of(file.body);
  if (file.then) {
    // Works on a copy, so the caller's next version stays as it was; the recursion names the whole
    // chain of versions.
    auto next = std::make_shared<ServedFile>(*file.then);
    name_versions(*next);
    file.then = std::move(next);
  }
}

}  // namespace

// The names are made before State::put takes the body out of the file, and outside the lock, since
// hashing reads every byte. Answers under way are not cut: they go on with the old body.
void DownloadServer::put(const std::string& path, ServedFile file) {
  name_versions(file);
  std::lock_guard<std::mutex> g(state_->mu);
  state_->put(path, std::move(file));
}

// Like put(), but the generation rises under the same lock, so an answer under way sees it after
// its next piece and closes the connection.
void DownloadServer::replace(const std::string& path, ServedFile file) {
  name_versions(file);
  std::lock_guard<std::mutex> g(state_->mu);
  state_->put(path, std::move(file));
  ++state_->generation[path];
}

// For a path that was put before. The callback sees an empty body, as the bytes are kept apart, so
// it can change settings but not content, and the ETag is not made again. It runs under the lock
// and must not call back into this server. Requests already under way keep the settings they
// copied.
void DownloadServer::update(const std::string& path, const std::function<void(ServedFile&)>& change) {
  std::lock_guard<std::mutex> g(state_->mu);
  change(state_->files[path]);
}

std::string DownloadServer::url(const std::string& path) const { return server_->url(path); }

std::vector<testsupport::SeenRequest> DownloadServer::requests() const { return server_->requests(); }

std::vector<std::string> DownloadServer::log(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) {
    if (r.target != path) continue;
    std::string line = r.method + " " + r.target;
    if (auto range = r.header("Range")) line += " " + *range;
    out.push_back(line);
  }
  return out;
}

int DownloadServer::max_files_at_once() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->max_files;
}
int DownloadServer::sending() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->sending;
}
// Counts every stall since the start and never falls, unlike sending(), which drops when a body
// ends.
int DownloadServer::stalled() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->stalled;
}

void DownloadServer::serve(const testsupport::SeenRequest& request, testsupport::ScriptedConnection& conn) {
  ServedFile file;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  bool unavailable = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // Read under the same lock as the file and its body, so any replacement after this point shows
    // as a different number.
    generation = state_->generation[request.target];
    const auto it = state_->files.find(request.target);
    if (it == state_->files.end()) {
      file.status = 404;
    } else {
      // Counts down in the stored file, not in the copy: with 2, the first two GETs get a 503 and
      // the third gets the file. HEAD requests don't use it up.
      if (request.method == "GET" && it->second.unavailable_first > 0) {
        --it->second.unavailable_first;
        unavailable = true;
      }
      file = it->second;
      body = state_->bodies[request.target];
    }
  }
  if (request.method == "HEAD" && file.head_status != 0) {
    conn.write(testsupport::http_answer(file.head_status, "Refused", {}, ""));
    return;
  }
  // Covers unknown paths, statuses set by the test and the temporary 503. A redirect works this
  // way too: its status with a Location header.
  if (file.status != 200 || unavailable) {
    const int status = unavailable ? 503 : file.status;
    const std::string text = request.method == "HEAD" ? "" : "no";
    std::vector<std::pair<std::string, std::string>> headers;
    if (!file.location.empty()) headers.emplace_back("Location", file.location);
    conn.write(testsupport::http_answer(status, status == 404 ? "Not Found" : "Unavailable", headers, text));
    return;
  }
  const std::uint64_t size = body->size();
  std::vector<std::pair<std::string, std::string>> headers;
  if (file.advertise_ranges) headers.emplace_back("Accept-Ranges", "bytes");
  if (file.send_etag) headers.emplace_back("ETag", file.etag);
  if (!file.last_modified.empty()) headers.emplace_back("Last-Modified", file.last_modified);
  if (!file.date.empty()) headers.emplace_back("Date", file.date);

  if (request.method == "HEAD") {
    if (file.stall_head) {
      {
        // Counted before the wait, so a test can wait for stalled() to rise. The request then gets
        // no answer at all until the server stops.
        std::lock_guard<std::mutex> g(state_->mu);
        ++state_->stalled;
      }
      while (!conn.stopping()) conn.pause(20);
      return;
    }
    // head_length lets a HEAD announce another size than the body a GET will send.
    headers.emplace_back("Content-Length", std::to_string(file.head_length.value_or(size)));
    conn.write(head_text(200, "OK", headers));
    return;
  }

  std::uint64_t from = 0;
  std::uint64_t to = size;  // exclusive
  int status = 200;
  // A range of another version than the one asked about is never sent: the whole file instead.
  bool same_version = true;
  if (const auto if_range = request.header("If-Range"); if_range && file.honour_if_range) {
    // Either validator may match, by exact text, and only one that this file really sends counts
    // as a match.
    same_version = (file.send_etag && *if_range == file.etag) ||
                   (!file.last_modified.empty() && *if_range == file.last_modified);
  }
  if (const auto range = parse_range(request.header("Range")); range && file.honour_ranges && same_version) {
    // Leaves the validators out of the partial answer, so the client can't tell from it which
    // version the bytes belong to.
    if (!file.partial_names_version) {
      std::erase_if(headers, [](const auto& h) { return h.first == "ETag" || h.first == "Last-Modified"; });
    }
    if (range->first >= size) {
      headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      conn.write(testsupport::http_answer(416, "Range Not Satisfiable", headers, ""));
      return;
    }
    status = 206;
    // With 1000 bytes and "bytes=200-299", from is 200 and to is 300, so 100 bytes go out as
    // "bytes 200-299/1000". A misplace of 10 starts at 210 instead, and Content-Range then names
    // the 90 bytes really sent, not those asked for.
    from = std::min<std::uint64_t>(range->first + file.misplace, size - 1);
    to = std::min<std::uint64_t>(range->last ? *range->last + 1 : size, size);
    headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                              std::to_string(size));
  }
  if (file.no_length) {
    // Without a length, the end of the connection is what marks the end of the body; the close at
    // the end of this method provides it.
    headers.emplace_back("Connection", "close");
  } else {
    headers.emplace_back("Content-Length", std::to_string(to - from));
  }
  // A failed head returns before the counters rise, so there is nothing to take back.
  if (!conn.write(head_text(status, status == 206 ? "Partial Content" : "OK", headers))) return;

  {
    std::lock_guard<std::mutex> g(state_->mu);
    ++state_->sending;
    // Only the first body on an idle path can raise the number of busy paths, so several ranges of
    // one file at once count as one file. Finished paths stay in the map with 0 and are skipped by
    // the count.
    if (state_->active[request.target]++ == 0) {
      const int files = static_cast<int>(std::count_if(state_->active.begin(), state_->active.end(),
                                                       [](const auto& e) { return e.second > 0; }));
      state_->max_files = std::max(state_->max_files, files);
    }
  }
  constexpr std::uint64_t kPiece = 64 * 1024;
  std::uint64_t sent = 0;
  bool ok = true;
  for (std::uint64_t pos = from; pos < to && ok && !conn.stopping();) {
    // Checked before each write, so a value of 0 stalls right after the head. A limit that the
    // answer never reaches, or reaches with its last byte, causes no stall.
    if (file.stall_after && sent >= *file.stall_after) {
      {
        std::lock_guard<std::mutex> g(state_->mu);
        ++state_->stalled;
      }
      while (!conn.stopping()) conn.pause(20);
      ok = false;
      break;
    }
    std::uint64_t n = std::min(kPiece, to - pos);
    // Cuts the piece so that the stall comes at the exact byte: with 100000, pieces of 65536 and
    // 34464 bytes go out first.
    if (file.stall_after) n = std::min(n, *file.stall_after - sent);
    ok = conn.write(std::string_view(*body).substr(pos, n));
    pos += n;
    sent += n;
    {
      std::lock_guard<std::mutex> g(state_->mu);
      // Compares the pointers, not the bytes: an answer still sending an older body must not add
      // to the count of the new one or trigger its replacement.
      const bool current = state_->bodies[request.target] == body;
      if (current && file.then && file.replace_after && (state_->sent[request.target] += n) >= *file.replace_after) {
        // Resets the path's count and puts up the next version, which may carry a successor of its
        // own. The new generation ends this answer too, in the check just below.
        state_->put(request.target, *file.then);
        ++state_->generation[request.target];
      }
      // A new version was put up: the answers of the old one end here, as a restarted server's do.
      if (state_->generation[request.target] != generation) ok = false;
    }
    // The rate is in bytes per second and the pause in milliseconds: a full piece of 65536 bytes
    // at 1000000 waits 65 ms. The minimum of 1 keeps very high rates from rounding down to no
    // pause.
    if (file.rate > 0) conn.pause(static_cast<int>(std::max<std::uint64_t>(1, n * 1000 / file.rate)));
  }
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // Reached on every way out of the loop, also after a stall or a cut, so each rise above is
    // matched.
    --state_->sending;
    --state_->active[request.target];
  }
  // After a cut or a stall, closing shows the client that the body is shorter than announced. A
  // complete answer with a length leaves the connection open.
  if (!ok || file.no_length) conn.close();
}

}  // namespace installertest
