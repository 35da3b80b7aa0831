#pragma once
// The page server: the app's private loopback web server for its own web view. It serves the
// web bundle's files (with the per-launch meta tags put into the top-level index.html) and hands
// every path under /__qb/ to the page API (page_api.h).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/cloud/cloud_context.h"
#include "app/src/runtime/runtime_state.h"
#include "app/src/native/app_state.h"
#include "base/http/server.h"
#include "base/sync/thread_pool.h"

namespace app {

// A pool for the page server's threads and the page API's route threads: small stacks (these
// threads parse JSON and move bytes, nothing deep), idle threads retire after a while.
std::shared_ptr<base::ThreadPool> make_route_threads();

// Built once by the window setup, then read-only: the six page-server threads and the page API
// read it without a lock. The records it points to have their own locks.
struct PageServerState {
  std::filesystem::path web_root;  // canonical; holds index.html
  std::string page_token;          // 32 lowercase hex digits, new every launch
  std::string meta_block;          // the meta tags given to the page
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<CloudContext> cloud;
  std::shared_ptr<RuntimeState> runtime;
  std::uint16_t page_port = 0;
  // The six page-server loops and every runtime, bridge and cloud route of the page API run on
  // its threads ("a thread of its own" each, reused when idle).
  std::shared_ptr<base::ThreadPool> route_threads = make_route_threads();
};

// A response header from compiled-in texts; an invalid one is a programming error that stops
// the program with the message "static header".
base::http::Header static_header(std::string_view name, std::string_view value);

// Answers with `status`, Content-Type `content_type`, the `extra` headers in order and `body`.
// A client that has gone is ignored.
void page_text_reply(base::http::Request& req, std::uint16_t status, std::string_view content_type,
                     std::string body, const base::http::HeaderList& extra = {});

// "\n  <meta name=\"qb-mac-keys\" content=\"[...]\">" with the providers that have keys (takes the
// key-store lock).
std::string keys_meta_tag(const std::shared_ptr<CloudContext>& cloud);

// Handles one request completely (or hands it to the page API). Any page-server thread.
void handle_page_request(const std::shared_ptr<const PageServerState>& state,
                         std::unique_ptr<base::http::Request> req);

// The body of a page-server thread: takes requests from `server` until it fails or shuts down.
void page_server_loop(std::shared_ptr<base::http::Server> server, std::shared_ptr<const PageServerState> state);

}  // namespace app
