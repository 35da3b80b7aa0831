/*
 * Decides whether a manifest artifact still has to be downloaded, and from which URLs, by testing
 * the disk and the carried payload before falling back to remote. pick_artifacts() runs the same
 * test over a component's alternatives, while feed_url() and percent_encode() supply the address
 * of an artifact without its own.
 */
#include "installer/src/paths/artifact_source.h"

#include "installer/src/paths/download.h"

namespace installer {

std::string_view source_name(ArtifactSource::Kind kind) {
  switch (kind) {
    case ArtifactSource::Kind::bundled: return "bundled";
    case ArtifactSource::Kind::cached: return "cached";
    case ArtifactSource::Kind::remote: return "remote";
    case ArtifactSource::Kind::installed: return "installed";
  }
  // Reached only by a value outside the enumerators, such as a cast number.
  return "remote";
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7F. A space becomes %20, and a
  // slash %2F, so the file name stays one path segment.
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string feed_url(platform::Env& env, const Manifest& manifest, std::string_view file) {
  // Nothing is put between base and channel, so the slash there must come from
  // installers_base_url().
  return installers_base_url(env, manifest.remote.base) + manifest.platform.channel + "/" + percent_encode(file);
}

ArtifactSource artifact_state(platform::Env& env, const PayloadLocations& payload, const Manifest& manifest,
                              const Artifact& artifact, const Paths& paths) {
  if (artifact.method == "store") {
    const auto placed = join_under(expand_path(env, paths, artifact.dest.value_or("{models}")), artifact.file);
    if (placed) {
      const auto info = env.files().stat(*placed);
      // Size is the only check on the content: with 1000 expected, a file of 600 bytes falls
      // through to the next rules.
      if (info && (!artifact.size || info->size == *artifact.size)) {
        return ArtifactSource{ArtifactSource::Kind::installed, *placed, {}};
      }
    }
  }
  if (find_bundled_payload(env, payload, artifact.file)) return ArtifactSource{ArtifactSource::Kind::bundled, {}, {}};
  if (const auto target = artifact_target_path(env, manifest.platform.channel, artifact, paths);
      target && Download(*target).present(env.files(), artifact.size, artifact.sha256)) {
    return ArtifactSource{ArtifactSource::Kind::cached, *target, {}};
  }
  ArtifactSource remote{ArtifactSource::Kind::remote, {}, {}};
  // An own URL replaces the feed and is not added to it. An empty url with mirrors "" and M gives
  // the feed URL, then M.
  if (artifact.url && !artifact.url->empty()) {
    remote.urls.push_back(*artifact.url);
  } else {
    remote.urls.push_back(feed_url(env, manifest, artifact.file));
  }
  for (const auto& m : artifact.mirrors) {
    if (!m.empty()) remote.urls.push_back(m);
  }
  return remote;
}

std::vector<Artifact> pick_artifacts(platform::Env& env, const PayloadLocations& payload, const Manifest& manifest,
                                     const Component& component, const Paths& paths) {
  if (component.pick != "first") return component.artifacts;
  if (component.artifacts.empty()) return {};
  // For remote, cached, bundled the second is taken; when all are remote, the first.
  for (const auto& a : component.artifacts) {
    if (artifact_state(env, payload, manifest, a, paths).kind != ArtifactSource::Kind::remote) return {a};
  }
  return {component.artifacts.front()};
}

}  // namespace installer
