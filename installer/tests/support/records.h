/*
 * Builds manifest records in memory from a few arguments, leaving the fields not set here at their
 * defaults. A component starts without artifacts: the caller adds them before handing it to
 * manifest_of.
 */
#pragma once
// Manifest records for tests: a component, an artifact and a manifest with just what a test sets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/src/manifest/manifest.h"

namespace installertest {

inline installer::Component component(std::string id, std::vector<std::string> requires_ids = {},
                                      std::int32_t priority = 50) {
  installer::Component c;
  // Copied, not moved, because the name below is still built from it: "a" gives "Name of a".
  c.id = id;
  c.name = "Name of " + id;
  c.requires_ids = std::move(requires_ids);
  c.priority = priority;
  return c;
}

inline installer::Artifact artifact(std::string file, std::string method = "dmg",
                                    std::optional<std::uint64_t> size = std::nullopt,
                                    std::optional<std::string> sha256 = std::nullopt) {
  installer::Artifact a;
  a.file = std::move(file);
  a.method = std::move(method);
  // Stays empty when not given, which differs from a known size of 0.
  a.size = size;
  a.sha256 = std::move(sha256);
  return a;
}

inline installer::Manifest manifest_of(std::vector<installer::Component> components) {
  installer::Manifest m;
  m.schema = 1;
  m.platform.id = "mac-m1";
  m.platform.channel = "mac-m1";
  m.components = std::move(components);
  return m;
}

}  // namespace installertest
