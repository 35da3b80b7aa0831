#pragma once
// The administrator helper's task: a list of operations that a second copy of the installer,
// started with administrator rights, performs in order. The client writes it as compact JSON
// (write_task_json); the helper's two modes read it back (read_task).
//
// JSON form: {"ops":[{"op":"place","src":...,"dest":...,"owner":null,"movable":false}, ...]}, each
// operation's tag first and its fields in the order below. The reader also takes members in any
// order, unknown members, a missing `owner` (none) or `movable` (false), and the array forms: a
// task as [[op, ...]] and an operation as [tag, field, ...].
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "base/result.h"
#include "installer/src/manifest/manifest.h"

namespace installer {

struct Op {
  // Seal `keys` into the key store folder `dir`; hand its two files to `owner`.
  struct Keys {
    std::string dir;
    std::optional<std::string> owner;
    StringMap keys;  // provider id -> key, sorted by provider id
    bool operator==(const Keys&) const = default;
  };
  // Put the file `src` at `dest` (moved when `movable` allows it); hand it to `owner`.
  struct Place {
    std::string src;
    std::string dest;
    std::optional<std::string> owner;
    bool movable = false;
    bool operator==(const Place&) const = default;
  };
  // Install these Debian package files.
  struct Apt {
    std::vector<std::string> debs;
    bool operator==(const Apt&) const = default;
  };
  // Run argv[0] with the rest as its arguments.
  struct Run {
    std::vector<std::string> argv;
    bool operator==(const Run&) const = default;
  };

  std::variant<Keys, Place, Apt, Run> v;
  bool operator==(const Op&) const = default;
};

struct Task {
  std::vector<Op> ops;
  bool operator==(const Task&) const = default;
};

// "keys", "place", "apt" or "run".
std::string_view op_tag(const Op& op);

// The compact JSON text: no blanks, no line end; every field written (`owner` null when none).
std::string write_task_json(const Task& task);

// The task in `text`, or the reader's message ("missing field `dest` at line 1 column 40",
// "duplicate field `op` ...", "unknown variant `copy`, expected one of ...", type errors).
base::Result<Task> read_task(std::string_view text);

// One operation from `r` (an object or an array); the record readers find it by its type.
bool read_into(base::json::Reader& r, Op& out);

}  // namespace installer
