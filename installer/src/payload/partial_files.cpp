/*
 * Derives the names of a target's side files and clears them together with the target; for a.zip
 * the resume record is a.zip.part.json.
 */
#include "installer/src/payload/partial_files.h"

#include "installer/src/paths/folders.h"

namespace installer {

std::string part_path(std::string_view target) { return std::string(target) + ".part"; }
std::string part_state_path(std::string_view target) { return std::string(target) + ".part.json"; }
std::string part_state_tmp_path(std::string_view target) { return std::string(target) + ".part.json.tmp"; }

void remove_partials(platform::Env& env, std::string_view target) {
  const std::string paths[] = {std::string(target), part_path(target), part_state_path(target),
                               part_state_tmp_path(target), ok_sidecar_path(target)};
  // Each result is dropped on purpose, so one failed removal does not keep the later paths from
  // being tried.
  for (const auto& p : paths) (void)env.files().remove(p);
}

}  // namespace installer
