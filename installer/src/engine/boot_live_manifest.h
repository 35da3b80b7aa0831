#pragma once
// The live release manifest from the installer feed. It decides what is installed and which
// commands run with administrator rights, and it is not signed: it is taken only over https, or
// over plain http from this machine (a feed a developer or a test serves), and its body is capped.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "installer/src/engine/engine.h"
#include "installer/src/manifest/manifest.h"

namespace installer {

// The most bytes read of a live manifest; the compiled-in one is a few KiB.
inline constexpr std::size_t kLiveManifestMaxBytes = 4 * 1024 * 1024;

// "<feed base>/<channel>/<manifest file>" for the feed `manifest` names (CORVANTIS_INSTALLERS_URL
// replaces its base).
std::string live_manifest_url(platform::Env& env, const Manifest& manifest);

// Why a manifest must not be taken from `url`, as "<scheme>://<host> ..." without the URL's path,
// query or user part; nothing when it may be: https, http to a loopback host, or text the HTTP
// client cannot use as a URL at all (the request then fails by itself, and that is said).
std::optional<std::string> feed_refusal(std::string_view url);

// The live manifest, when it arrives within the feed's `timeoutMs` and has the platform id and
// schema of `current` (the engine's manifest when boot started). Nothing, without a word, when
// CORVANTIS_OFFLINE is set. Every other way of ending without it says why in one line ("warn"):
// a manifest refused (an address refused by feed_refusal: the feed's own, which is not asked, or
// a redirect's, judged on the URL the client would ask before that hop is asked; a redirect to a
// location that is not a URL; a body over the cap; not a manifest; another platform id or
// schema) as "Live manifest refused: <why>; the built-in manifest stays", and no manifest to
// take (no answer within the limit, a failed request, a status outside 2xx, redirects that go
// round in a loop or past the client's limit) as "Live manifest not used: <why>; the built-in
// manifest stays".
base::async::Task<std::optional<Manifest>> fetch_live_manifest(std::shared_ptr<Engine> engine, Manifest current);

}  // namespace installer
