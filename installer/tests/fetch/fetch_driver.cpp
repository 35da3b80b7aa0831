// A test driver that the kill tests run as a process of their own and kill at any moment, on the
// real clock:
//   installer_fetch_driver <url> <target> <size>
//       downloads one file in segments into <target>.part, of the version its HEAD names (the
//       resume test);
//   installer_fetch_driver artifact <url> <file> <size> [sha256]
//       fetches one remote artifact the way the installer does, into the cache of the sandbox
//       that CORVANTIS_SANDBOX names, and prints "placed <path>" (the kill series).
#include <cstdio>
#include <memory>
#include <string>

#include "base/text/strings.h"
#include "installer/src/engine/event_sink.h"
#include "installer/src/fetch/fetch_artifact.h"
#include "installer/src/fetch/segmented_download.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/paths/source_url.h"
#include "platform/env/env.h"

namespace {

class Quiet final : public installer::EventSink {
 public:
  void emit(const installer::EngineEvent&) override {}
};

int segments(platform::Env& env, const char* url, const char* target, std::uint64_t size) {
  base::async::TaskRunner runtime;
  auto http = base::http::Client::create(installer::engine_http_settings(env));
  if (!http) return 1;
  auto counters = std::make_shared<installer::ByteCounters>();
  const auto head = installer::head_probe(**http, url, false);
  const base::Status s = runtime.block_on(installer::download_segmented(
      installer::FetchContext{runtime, *http, env}, url, target, size, counters, head ? head->validator : std::nullopt));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}

int artifact(platform::Env& env, int argc, char** argv) {
  const auto size = base::parse_u64_decimal(argv[4]);
  if (!size) return 2;
  base::async::TaskRunner runtime;
  installer::Manifest m = installer::load_embedded_manifest();
  m.platform.channel = "chan";
  m.components.clear();
  auto engine = installer::build_engine_context({runtime, env}, std::move(m),
                                                installer::PayloadLocations{installer::PayloadLocations::Folder{"/nonexistent"}},
                                                std::make_shared<Quiet>(), true);
  if (!engine) return 1;
  installer::Artifact a;
  a.file = argv[3];
  a.method = "none";
  a.size = *size;
  if (argc > 5) a.sha256 = argv[5];
  auto job = installer::make_fetch_job(env, (*engine)->payload, "comp", a,
                                       installer::ArtifactSource{installer::ArtifactSource::Kind::remote, "", {argv[2]}},
                                       false);
  const auto got = runtime.block_on(installer::fetch_artifact(*engine, job));
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().c_str());
    return 1;
  }
  std::printf("placed %s\n", got->path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::Env& env = platform::system_env();
  if (argc >= 5 && std::string(argv[1]) == "artifact") return artifact(env, argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: installer_fetch_driver <url> <target> <size> | artifact <url> <file> <size> [sha256]\n");
    return 2;
  }
  const auto size = base::parse_u64_decimal(argv[3]);
  if (!size) return 2;
  return segments(env, argv[1], argv[2], *size);
}
