#pragma once
// Where one artifact comes from (installed at its destination, carried by the installer, already
// downloaded and verified, or to be downloaded from these URLs), and which of a component's
// artifacts are fetched at all. Computed afresh at every call from the file system; never fails.
#include <string>
#include <string_view>
#include <vector>

#include "installer/src/manifest/manifest.h"
#include "installer/src/paths/folders.h"
#include "installer/src/paths/payload_locations.h"
#include "platform/env/env.h"

namespace installer {

struct ArtifactSource {
  enum class Kind { bundled = 0, cached = 1, remote = 2, installed = 3 };
  Kind kind = Kind::remote;
  std::string path;               // cached: the downloaded file; installed: the installed file
  std::vector<std::string> urls;  // remote: the candidates, in the order to try
  bool operator==(const ArtifactSource&) const = default;
};

// "bundled", "cached", "remote", "installed".
std::string_view source_name(ArtifactSource::Kind kind);

// Every byte outside A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The artifact's URL on the feed: <base>/<channel>/<file, percent-encoded>.
std::string feed_url(platform::Env& env, const Manifest& manifest, std::string_view file);

// The first rule that applies: a "store" artifact already at its destination (of its size, when
// one is given) is installed; a carried file is bundled; a finished, verified download is cached;
// otherwise remote, with its url (or the feed URL) and its mirrors. A "store" artifact's staging
// folder is created on the way.
ArtifactSource artifact_state(platform::Env& env, const PayloadLocations& payload, const Manifest& manifest,
                              const Artifact& artifact, const Paths& paths);

// The artifacts of `component` to fetch, in order: with pick "first", the first that need not be
// downloaded (else the first one); otherwise all.
std::vector<Artifact> pick_artifacts(platform::Env& env, const PayloadLocations& payload, const Manifest& manifest,
                                     const Component& component, const Paths& paths);

}  // namespace installer
