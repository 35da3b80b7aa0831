#pragma once
// A minimal HTTP/1.1 client for 127.0.0.1: the page's key check and the self-test ask the app's
// own Runtime API through it, the way an outside client would. Blocking; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

struct LoopbackResponse {
  std::string head_text;    // the header lines as received, each with its line end
  std::uint16_t status = 0;  // 0 when the status line has no valid code
  std::string body;          // de-chunked when chunked; invalid UTF-8 replaced
};

// Sends `request` (the whole request text) to 127.0.0.1:`port` and reads the answer until the
// server closes (each read waits at most 180 s). An error only when nothing could be
// exchanged: connect, write or the status line failed.
base::Result<LoopbackResponse> loopback_request(std::uint16_t port, const std::string& request);

// GET `path` with Connection: close and, when given, the bearer key. A transport error gives
// status 0 with empty texts.
LoopbackResponse loopback_get_request(std::uint16_t port, const std::string& path,
                                      const std::optional<std::string>& key);

// The number of elements whose "id" is a text beginning "corvantis/"; nothing without an array.
std::optional<std::size_t> count_corvantis_models(const nlohmann::json* array);

// Removes chunked transfer coding, leniently: stops at a zero or broken size or short data.
std::string decode_chunked(std::string_view data);

}  // namespace app
