// libFuzzer target for the bodies the page posts to the page API: the body cut at each route's
// limit (activity beacon 4 kB, keys and diag 16 kB), read as one JSON value, then what each route
// takes from it. The input is the body, handed over in pieces of varying size as the server
// would. Besides "no crash, no undefined behaviour, no exception" it checks on every input:
//  - the body read is exactly the first `limit` bytes (all of a shorter body) and no byte past
//    the limit is taken from the connection, for the routes' limits and for one of the input's
//    choosing (its first byte, 0-255, over the rest);
//  - an accepted value nests no deeper than the page's bound, and written out compactly (as the
//    diag route logs it) reads back as the same value;
//  - a beacon's counts are the body's own non-negative integers, and "busy" only a true boolean;
//  - a key the keys route would store (its value trimmed of Unicode white space) comes back the
//    same from a sealed envelope in keys.json written and read again, under the body's
//    provider id.
// Build and run: see CMakeLists.txt in this folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/server/page_readers.h"
#include "base/crypto/envelope.h"
#include "base/json/text.h"
#include "base/keystore/key_table.h"
#include "base/text/strings.h"

namespace {

// A broken property stops the run and names its line.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

// A body handed over in pieces of 1, 3, 17, 4096 ... bytes, counting what was taken.
class PieceReader final : public base::http::BodyReader {
 public:
  explicit PieceReader(std::string_view body) : body_(body) {}
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    static constexpr std::size_t kPieces[] = {1, 3, 17, 4096, 2, 511};
    const std::size_t piece = kPieces[calls_++ % std::size(kPieces)];
    const std::size_t take = std::min({n, piece, body_.size() - taken_});
    std::copy_n(body_.data() + taken_, take, buf);
    taken_ += take;
    return take;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string_view body_;
  std::size_t taken_ = 0;
  std::size_t calls_ = 0;
};

int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) todo.push_back({&child, depth + 1});
  }
  return deepest;
}

const base::crypto::AeadKey& store_key() {
  static const base::crypto::AeadKey key = *base::crypto::AeadKey::from_bytes(std::string(32, '\x5a'));
  return key;
}

const nlohmann::json* member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

void check_beacon(const nlohmann::json& body) {
  const app::ActivityBeacon b = app::parse_activity_beacon(body);
  const nlohmann::json* busy = member(body, "busy");
  check(b.busy == (busy && *busy == true && busy->is_boolean()));
  for (const auto& [name, count] : {std::pair{"running", b.running}, std::pair{"queued", b.queued}}) {
    const nlohmann::json* m = member(body, name);
    if (m && m->is_number_unsigned()) {
      check(count == m->get<std::uint64_t>());
    } else {
      check(count == 0);
    }
  }
}

void check_keys(const nlohmann::json& body) {
  const nlohmann::json* provider = member(body, "provider");
  const nlohmann::json* value = member(body, "value");
  if (!provider || !provider->is_string() || !value || !value->is_string()) return;
  const std::string_view trimmed = base::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return;  // the route removes the key instead
  auto sealed = base::crypto::seal_envelope(store_key(), trimmed);
  check(sealed.ok());
  const std::string id = provider->get<std::string>();
  const auto table = base::keystore::parse_key_table(base::keystore::serialize_key_table({{id, *sealed}}));
  check(table && table->size() == 1 && table->begin()->first == id);
  const auto opened = base::crypto::open_envelope(store_key(), table->begin()->second);
  check(opened && *opened == trimmed);
}

// What every route relies on: a bounded depth, and a value that the diag route's log line
// carries whole.
void check_value(const nlohmann::json& value) {
  check(depth_of(value) <= app::kPageJsonDepth);
  const auto again = app::parse_page_json(base::json::compact(value));
  check(again && *again == value);
}

void check_cut(std::string_view body, std::size_t limit) {
  PieceReader reader(body);
  const base::http::BodyPrefix prefix = base::http::read_body_prefix(reader, limit);
  check(!prefix.failed);
  check(prefix.bytes == body.substr(0, limit));
  check(reader.taken() <= limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A small limit of the input's own choosing, so that short inputs are cut too.
  if (size > 0) check_cut(body.substr(1), data[0]);
  static_assert(app::kDiagBodyLimit == app::kKeysBodyLimit, "one read covers both routes");
  check_cut(body, app::kActivityBodyLimit);
  check_cut(body, app::kKeysBodyLimit);
  const auto activity = app::parse_page_json(body.substr(0, app::kActivityBodyLimit));
  if (activity) {
    check_value(*activity);
    check_beacon(*activity);
  }
  // A body within the smaller limit reads the same for every route.
  const bool longer = size > app::kActivityBodyLimit;
  const auto keys = longer ? app::parse_page_json(body.substr(0, app::kKeysBodyLimit)) : activity;
  if (keys) {
    if (longer) check_value(*keys);
    check_keys(*keys);
  }
  return 0;
}
