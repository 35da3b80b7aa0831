/*
 * Looks up a phase's two spellings in one constant table, with the enumerator's value as the row
 * index.
 */
#include "installer/src/engine/phase.h"

#include <array>

namespace installer {
namespace {

struct Names {
  std::string_view name;
  std::string_view title;
};
// Rows must stand in the order of Phase: fetching has value 2 and so reads the third row. A row
// too few would still compile and leave the last name and title empty.
constexpr std::array<Names, 11> kNames = {{{"idle", "Idle"},
                                           {"queued", "Queued"},
                                           {"fetching", "Fetching"},
                                           {"unpacking", "Unpacking"},
                                           {"verifying", "Verifying"},
                                           {"waiting", "Waiting"},
                                           {"installing", "Installing"},
                                           {"configuring", "Configuring"},
                                           {"done", "Done"},
                                           {"error", "Error"},
                                           {"skipped", "Skipped"}}};

}  // namespace

// There is no range check: `p` must be one of the enumerators, 0 to 10.
std::string_view phase_name(Phase p) { return kNames[static_cast<std::size_t>(p)].name; }
std::string_view phase_title(Phase p) { return kNames[static_cast<std::size_t>(p)].title; }

}  // namespace installer
