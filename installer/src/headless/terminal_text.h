#pragma once
// The texts the terminal installer prints: the header, the machine lines, the component table
// of --list, the selection questions and answers, the progress table and the summary. Pure
// functions of their inputs (boot record, snapshot, manifest); nothing here prints or reads.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/src/manifest/manifest.h"

namespace installer {

// All values of a comma-list option, each split at every "," and each piece trimmed of Unicode
// white space; empty pieces stay (they match no component).
std::vector<std::string> split_list(const std::vector<std::string>& values);

// An empty line, "  QUELLBROOK · <edition>", and a rule of 56 "─".
std::string header_text(const Manifest& manifest);

// The machine line, the free-space line (when the boot record has diskFreeGb), one "  ! " line
// per eligibility issue, and an empty line.
std::string machine_text(const nlohmann::json& boot);

// The boot record's component rows by id (a row without an id under ""); the first row of an id.
std::map<std::string, const nlohmann::json*> rows_by_id(const nlohmann::json& boot);

// "included" when nothing is left to fetch (or the row says nothing usable), else
// "<n> MB download" / "<n.n> GB download" in decimal units.
std::string size_text(const nlohmann::json* row);
// The row's recommended flag (the JSON value true).
bool is_recommended(const nlohmann::json* row);

// One line of --list: id, label (required / recommended / optional), size text, name.
std::string list_line(const Component& c, const nlohmann::json* row);

// How one component is chosen: its value when no question is asked, or the question's default.
struct SelectionStep {
  bool value = false;  // the start value (the value itself when no question is asked)
  bool ask = false;
};
SelectionStep selection_step(const Component& c, bool recommended, bool automatic,
                             const std::vector<std::string>& with, const std::vector<std::string>& without);

// "  <name> — <tagline> (<size>)? [Y/n] " (or "[y/N]" when the default is no), without a line end.
std::string question_text(const Component& c, std::string_view size, bool default_yes);

// The answer read for a question (nothing on end of input or a read error): blank keeps the
// default, otherwise yes exactly when the trimmed, lower-cased answer starts with "y".
bool answer_selects(const std::optional<std::string>& line, bool default_yes);

// Whole seconds (rounded) as "m:ss", or "h:mm:ss" from one hour on; the fetching row's time left.
std::string time_left_text(double seconds);

// The progress table: one line per snapshot row not idle or skipped, in order.
std::vector<std::string> table_lines(const nlohmann::json& snapshot, const std::map<std::string, std::string>& names);

// "  Ready in <m>m <ss>s.\n" or the finished-with-errors line, over the elapsed time rounded to
// whole seconds.
std::string summary_text(bool ok, std::chrono::nanoseconds elapsed);

}  // namespace installer
