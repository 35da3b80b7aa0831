// libFuzzer target for the JSON readers of the page bridge and the runtime routes: what the engine
// page posts as an acknowledgement of a poll's jobs, as an answer's head, as the key check's body,
// the hotspot switch's body, and the models list the key check reads. Besides "no crash, no hang,
// no undefined behaviour, no exception" it checks on every input:
//  - a head's status is 100-599, and a head read back from its own JSON form is the same head;
//  - an acknowledgement read back from its own JSON form is the same acknowledgement;
//  - a models list counts no more corvantis modes than models.
// Build and run: see CMakeLists.txt in this folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/src/runtime/bridge_readers.h"

namespace {

// The form the page writes, dumped as the app dumps outside text (never throwing).
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  const app::AnswerHead head = app::read_answer_head(body);
  if (head.status < 100 || head.status > 599) std::abort();
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  const app::AnswerHead again = app::read_answer_head(dump({{"headers", headers}, {"status", head.status}}));
  if (again.status != head.status || again.headers != head.headers) std::abort();

  const app::BridgeAck ack = app::read_bridge_ack(body);
  const app::BridgeAck ack_again = app::read_bridge_ack(dump({{"ids", ack.ids}, {"page", ack.page}}));
  if (ack_again.page != ack.page || ack_again.ids != ack.ids) std::abort();

  (void)app::read_check_token(body);
  (void)app::read_enabled_flag(app::parse_json_text(body));

  const app::ModelCount listed = app::read_model_list(body);
  if (listed.corvantis > listed.models) std::abort();
  return 0;
}
