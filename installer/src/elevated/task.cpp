/*
 * Turns a helper task into compact JSON and back. Writing goes through op_json, which puts the tag
 * first and then the fields of the alternative the operation holds. Reading starts at the task's
 * record table and comes to read_into for an operation, which finds the tag, picks the record
 * table for it and fills the matching alternative. A failure travels up as a false return, with
 * its message and offset kept in the reader, until read_task turns it into an error.
 */
#include "installer/src/elevated/task.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace installer {
namespace {

using base::json::field;
using base::json::kRequired;
using base::json::Reader;
using base::json::RecordTable;
using base::json::Step;
using base::json::Token;

// The order of the fields matters beyond looks: the array form has no names, so ["keys", dir,
// owner, keys] is matched by position. A field without kRequired may be missing and then keeps the
// default of its struct.
constexpr RecordTable<Op::Keys, 3> kKeys{"struct variant Op::Keys",
                                        {field<&Op::Keys::dir>("dir", kRequired), field<&Op::Keys::owner>("owner"),
                                         field<&Op::Keys::keys>("keys", kRequired)}};
constexpr RecordTable<Op::Place, 4> kPlace{
    "struct variant Op::Place",
    {field<&Op::Place::src>("src", kRequired), field<&Op::Place::dest>("dest", kRequired),
     field<&Op::Place::owner>("owner"), field<&Op::Place::movable>("movable")}};
constexpr RecordTable<Op::Apt, 1> kApt{"struct variant Op::Apt", {field<&Op::Apt::debs>("debs", kRequired)}};
constexpr RecordTable<Op::Run, 1> kRun{"struct variant Op::Run", {field<&Op::Run::argv>("argv", kRequired)}};
constexpr RecordTable<Task, 1> kTask{"struct Task", {field<&Task::ops>("ops", kRequired)}};

// Indexed by op.v.index(), so the order has to be that of the alternatives of Op::v: a Place has
// index 1 and gives "place". Reordering one without the other still compiles but writes wrong
// tags.
constexpr const char* kTags[] = {"keys", "place", "apt", "run"};

// The variant named by `tag` read from `r`: from an object, or from the rest of an array whose
// tag came first.
template <class V, std::size_t N>
bool read_variant(Reader& r, const RecordTable<V, N>& spec, Op& out, bool rest_of_array) {
  V value{};
  // The 1 accounts for the tag, which read_into has already taken from the array.
  const bool ok = rest_of_array ? base::json::read_record_elements(r, spec, value, 1)
                                : base::json::read_record(r, spec, value);
  // The operation is set only after a complete read, so a failed one leaves `out` as it was.
  if (ok) out.v = std::move(value);
  return ok;
}

bool read_tagged(Reader& r, std::string_view tag, Op& out, bool rest_of_array) {
  if (tag == "keys") return read_variant(r, kKeys, out, rest_of_array);
  if (tag == "place") return read_variant(r, kPlace, out, rest_of_array);
  if (tag == "apt") return read_variant(r, kApt, out, rest_of_array);
  if (tag == "run") return read_variant(r, kRun, out, rest_of_array);
  // A new operation needs a branch above, its name in this text and its place in kTags.
  return r.fail("unknown variant `" + std::string(tag) + "`, expected one of `keys`, `place`, `apt`, `run`");
}

// Finds the tag of an operation object, which may stand anywhere in it.
bool find_tag(Reader& r, std::string& tag) {
  if (!r.enter_object("internally tagged enum Op")) return false;
  bool seen = false;
  std::string_view key;
  for (;;) {
    switch (r.next_key(key)) {
      case Step::Error:
        return false;
      case Step::End:
        // The offset is just past the closing brace here, so one less points at the brace itself.
        if (!seen) return r.fail_at(r.offset() - 1, "missing field `op`");
        return true;
      case Step::Item:
        if (key != "op") {
          // Which types the other members must have depends on the tag, so they are passed over
          // here and judged in the second read.
          if (!r.skip_value()) return false;
          break;
        }
        if (seen) return r.fail("duplicate field `op`");
        seen = true;
        if (!r.read_string(tag, "variant identifier")) return false;
        break;
    }
  }
}

// A failure of a reader over `raw` reported by `outer`, at the same place of the whole text.
bool pass_failure(Reader& outer, const Reader& inner, std::size_t raw_offset) {
  // The inner reader counts from the start of `raw`. In {"ops":[{"a":1}]} the operation starts at
  // 8 and its closing brace is at 6 within it, so the missing tag is reported at 14.
  return outer.fail_at(raw_offset + inner.error().offset, inner.error().message);
}

nlohmann::ordered_json op_json(const Op& op) {
  nlohmann::ordered_json j;
  j["op"] = op_tag(op);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        const auto owner = [](const std::optional<std::string>& o) {
          return o ? nlohmann::ordered_json(*o) : nlohmann::ordered_json(nullptr);
        };
        // The last branch takes whatever the others leave, which is Run; a further alternative
        // without an argv member would fail to compile there.
        if constexpr (std::is_same_v<V, Op::Keys>) {
          j["dir"] = v.dir;
          j["owner"] = owner(v.owner);
          nlohmann::ordered_json keys = nlohmann::ordered_json::object();
          for (const auto& [id, key] : v.keys) keys[id] = key;  // the map is sorted already
          j["keys"] = std::move(keys);
        } else if constexpr (std::is_same_v<V, Op::Place>) {
          j["src"] = v.src;
          j["dest"] = v.dest;
          j["owner"] = owner(v.owner);
          j["movable"] = v.movable;
        } else if constexpr (std::is_same_v<V, Op::Apt>) {
          j["debs"] = v.debs;
        } else {
          j["argv"] = v.argv;
        }
      },
      op.v);
  return j;
}

}  // namespace

std::string_view op_tag(const Op& op) { return kTags[op.v.index()]; }

std::string write_task_json(const Task& task) {
  nlohmann::ordered_json ops = nlohmann::ordered_json::array();
  for (const auto& op : task.ops) ops.push_back(op_json(op));
  nlohmann::ordered_json doc;
  doc["ops"] = std::move(ops);
  // An indent of -1 keeps the text on one line. With the default strict handler dump would throw
  // on bytes that are not UTF-8; `replace` writes U+FFFD for them, so such a string does not read
  // back the same.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool read_into(Reader& r, Op& out) {
  const Token t = r.peek();
  if (t == Token::Array) {
    if (!r.enter_array("internally tagged enum Op")) return false;
    if (r.next_element() != Step::Item) {
      // No element can mean an empty array or a syntax error; the message for the empty array is
      // set only when the reader has not failed already.
      if (!r.failed()) return r.fail_at(r.offset() - 1, "invalid length 0, expected tuple variant");
      return false;
    }
    std::string tag;
    if (!r.read_string(tag, "variant identifier")) return false;
    return read_tagged(r, tag, out, true);
  }
  if (t != Token::Object) return r.type_error("internally tagged enum Op");
  // The tag may follow the fields it decides about: find it first, then read the object again.
  std::string_view raw;
  std::size_t at = 0;
  // Taking the whole value moves `r` past the operation once, while the two readers below each
  // start again at the beginning of `raw`.
  if (!r.capture_value(raw, at)) return false;
  std::string tag;
  {
    Reader scan(raw);
    if (!find_tag(scan, tag)) return pass_failure(r, scan, at);
  }
  // This read meets `op` again as a member the record tables do not list, which the reader
  // accepts.
  Reader fields(raw);
  if (!read_tagged(fields, tag, out, false)) return pass_failure(r, fields, at);
  return true;
}

base::Result<Task> read_task(std::string_view text) {
  Reader r(text);
  Task task;
  if (!base::json::read_record(r, kTask, task) || !r.finish()) return base::err(base::ErrCode::invalid, r.error().describe());
  return task;
}

}  // namespace installer
