/*
 * Takes requests off the loopback server and answers each with a bundle file, an error text or
 * whatever the page API makes of it. The loop passes a request to the handler, which checks the
 * host headers, then splits the target and picks the API or the file path. The top-level
 * index.html is rebuilt in memory with meta tags on each request, while other files go out as file
 * responses. Loops share one read-only state, so nothing here writes to it.
 */
#include "app/src/server/page_server.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/src/server/page_api.h"
#include "app/src/server/page_text.h"
#include "base/fs/atomic_file.h"
#include "base/http/target.h"
#include "base/json/text.h"
#include "base/text/media_type.h"
#include "base/text/utf8.h"

namespace app {

using base::http::Request;
using base::http::Response;

base::http::Header static_header(std::string_view name, std::string_view value) {
  if (!base::http::valid_header_name(name) || !base::http::valid_header_value(value)) {
    std::fputs("static header\n", stderr);
    std::abort();
  }
  return {std::string(name), std::string(value)};
}

namespace {

// The top-level index.html is read whole to put the meta tags in.
constexpr std::size_t kMaxIndexBytes = 64 * base::kMiB;

void add_headers(Response& r, const base::http::HeaderList& headers) {
  for (const auto& h : headers) r.add_header(h.name, h.value);
}

void error_reply(Request& req, std::uint16_t status, std::string body, const base::http::HeaderList& extra = {}) {
  page_text_reply(req, status, "text/plain", std::move(body), extra);
}

const base::http::HeaderList& success_headers() {
  // Built once on first use; C++ makes that initialisation thread-safe, so the server threads can
  // share the list.
  static const base::http::HeaderList h{static_header("Cache-Control", "no-cache"),
                                        static_header("X-Content-Type-Options", "nosniff")};
  return h;
}

void serve_file(const PageServerState& state, Request& req, std::string_view path) {
  base::FileOps& files = state.app_state->env.files();
  const auto file = map_page_path(state.web_root, path);
  // A path that map_page_path refuses becomes the same error as a failed stat, so both end in the
  // 404 below.
  const auto info = file ? files.stat(file->path) : base::Result<base::FileInfo>(base::err("no such file"));
  if (!info || info->kind != base::FileInfo::Kind::regular) {
    error_reply(req, 404, "not found");
    return;
  }
  const std::string_view type = base::content_type_for(file->name);
  // An index.html in a subfolder fails the top_level test and is sent unchanged, without the meta
  // tags.
  if (file->top_level && file->name == "index.html") {
    auto html = files.read_file(file->path, kMaxIndexBytes);
    if (!html || !base::is_valid_utf8(*html)) {
      error_reply(req, 500, "index unreadable");
      return;
    }
    // The keys tag is made anew for each request, unlike the fixed meta_block, so a reload shows
    // keys stored or cleared since launch.
    page_text_reply(req, 200, type, inject_page_meta(*html, state.meta_block + keys_meta_tag(state.cloud)),
                    success_headers());
    return;
  }
  // The file can vanish between the stat and this call, so failure here is a 404 too.
  auto response = Response::file(200, file->path);
  if (!response) {
    error_reply(req, 404, "not found");
    return;
  }
  response->add_header("Content-Type", type);
  add_headers(*response, success_headers());
  req.respond(std::move(*response));
}

}  // namespace

void page_text_reply(Request& req, std::uint16_t status, std::string_view content_type, std::string body,
                     const base::http::HeaderList& extra) {
  Response r = Response::bytes(status, std::move(body));
  r.add_header("Content-Type", content_type);
  add_headers(r, extra);
  req.respond(std::move(r));
}

std::string keys_meta_tag(const std::shared_ptr<CloudContext>& cloud) {
  std::string list = "[]";
  // A failure while listing the keys must not cost the page its index.html, so the tag then says
  // "[]".
  try {
    const std::vector<std::string> providers =
        cloud && cloud->key_store ? providers_with_keys(*cloud->key_store) : std::vector<std::string>{};
    list = base::json::compact(nlohmann::json(providers));
  } catch (...) {
    list = "[]";
  }
  return "\n  <meta name=\"qb-mac-keys\" content=\"" + html_escape(list) + "\">";
}

void handle_page_request(const std::shared_ptr<const PageServerState>& state, std::unique_ptr<Request> req) {
  if (!base::http::loopback_host_ok(req->headers(), state->page_port)) {
    error_reply(*req, 421, "misdirected request");
    return;
  }
  base::http::Target target = base::http::split_target(req->target());
  if (target.path.rfind("/__qb/", 0) == 0) {
    // Copied before the call because req is moved away in it. The substr(6) drops "/__qb/", so
    // "/__qb/keys" is routed as "keys".
    const std::string method = req->method();
    handle_page_api(state, std::move(req), method, target.path.substr(6), std::move(target.query));
    return;
  }
  // Tested after the API branch, so POST can reach API routes but not files.
  if (req->method() != "GET" && req->method() != "HEAD") {
    error_reply(*req, 405, "method not allowed", {static_header("Allow", "GET, HEAD")});
    return;
  }
  serve_file(*state, *req, target.path);
}

void page_server_loop(std::shared_ptr<base::http::Server> server, std::shared_ptr<const PageServerState> state) {
  for (;;) {
    auto next = server->recv();
    if (!next) return;
    // A successful recv may still carry no request; only a failed one ends the loop.
    if (!*next) continue;
    handle_page_request(state, std::move(*next));
  }
}

}  // namespace app
