#pragma once
// A file server for download tests on a free loopback port (over the scripted server): HEAD with
// Content-Length, Accept-Ranges and the file's version (an ETag made from its bytes, and a
// Last-Modified date when one is set), GET with or without "Range: bytes=a-" / "bytes=a-b" (206
// with Content-Range, 416 "bytes */N" past the end, both naming the file's version; with an
// If-Range that names another version than the file's, the whole file with 200), and per file: a mode that ignores ranges, a fixed
// status (404), "503 then 200", a stall after some bytes, a HEAD that never answers, a rate limit
// per connection, a body without a length, a Date, partial answers that name no version, and a
// new version put up in the middle of a download with the answers in flight cut (as a restart on
// deploy does). It logs every request and counts the files whose bodies are being sent at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_server.h"

namespace installertest {

struct ServedFile {
  std::string body;
  bool honour_ranges = true;          // false: a Range is ignored and the whole file sent with 200
  bool advertise_ranges = true;       // "Accept-Ranges: bytes" on every answer
  int status = 200;                   // another status answers every request with it
  int unavailable_first = 0;          // this many GETs answered 503 before the file is served
  std::optional<std::uint64_t> stall_after = std::nullopt;  // GET bodies stop after this many bytes and hang
  bool stall_head = false;            // HEAD requests hang
  std::uint64_t rate = 0;             // bytes per second per connection; 0 = as fast as possible
  std::optional<std::uint64_t> head_length = std::nullopt;  // HEAD announces this length instead
  bool no_length = false;             // the body ends with the connection, no Content-Length
  std::uint64_t misplace = 0;         // a range answer starts this many bytes after the one asked
  std::string location = {};          // with a 3xx status: where the answer sends the client
  int head_status = 0;                // HEAD requests get this status instead (405: no HEAD here)
  bool send_etag = true;              // false: no ETag header
  std::string etag = {};              // the ETag as sent; empty: made from the body
  std::string last_modified = {};     // a Last-Modified header when not empty
  bool honour_if_range = true;        // false: If-Range is ignored (the range is sent anyway)
  std::string date = {};              // a Date header when not empty
  bool partial_names_version = true;  // false: 206 and 416 answers carry neither ETag nor Last-Modified
  // Once this many bytes of GET bodies have gone out (all answers together, since the file was
  // put), the file becomes `then`, as replace() does.
  std::optional<std::uint64_t> replace_after = std::nullopt;
  std::shared_ptr<const ServedFile> then = nullptr;
};

class DownloadServer {
 public:
  DownloadServer();
  ~DownloadServer();

  // Serves `file` at `path` from now on, in place of any earlier one (a request already being
  // answered finishes with the bytes it started with).
  void put(const std::string& path, ServedFile file);
  // The same, and every answer still sending the earlier bytes is cut off.
  void replace(const std::string& path, ServedFile file);
  // Changes a file's behaviour in place (a rate or a stall switched off between runs); its body
  // stays.
  void update(const std::string& path, const std::function<void(ServedFile&)>& change);
  std::string url(const std::string& path) const;

  std::vector<testsupport::SeenRequest> requests() const;
  // "METHOD path [range]" of every request to `path`, in order ("GET /f bytes=0-99").
  std::vector<std::string> log(const std::string& path) const;
  // The most files whose GET bodies were in flight at one moment.
  int max_files_at_once() const;
  // GET bodies being sent now, and connections stalled now.
  int sending() const;
  int stalled() const;

 private:
  void serve(const testsupport::SeenRequest& request, testsupport::ScriptedConnection& conn);
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<testsupport::ScriptedServer> server_;
};

}  // namespace installertest
