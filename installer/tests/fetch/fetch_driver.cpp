// A test driver for the resume test: downloads one file in segments on the real clock, as a
// process of its own that the test can kill. Usage: installer_fetch_driver <url> <target> <size>
#include <cstdio>
#include <memory>
#include <string>

#include "base/text/strings.h"
#include "installer/src/fetch/segmented_download.h"
#include "platform/env/env.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: installer_fetch_driver <url> <target> <size>\n");
    return 2;
  }
  const auto size = base::parse_u64_decimal(argv[3]);
  if (!size) return 2;
  platform::Env& env = platform::system_env();
  int code = 1;
  {
    base::async::Runtime runtime;
    auto http = base::http::Client::create(installer::engine_http_settings(env));
    if (!http) return 1;
    auto counters = std::make_shared<installer::ByteCounters>();
    const base::Status s = runtime.block_on(
        installer::download_segmented(installer::FetchContext{runtime, *http, env}, argv[1], argv[2], *size, counters));
    if (s) {
      std::printf("done\n");
      code = 0;
    } else {
      std::fprintf(stderr, "%s\n", s.error().c_str());
    }
  }
  return code;
}
