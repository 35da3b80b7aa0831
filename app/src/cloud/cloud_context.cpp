/*
 * Opens the key store, builds the agent and joins both in one shared record.
 */
#include "app/src/cloud/cloud_context.h"

#include "app/src/common/paths.h"

namespace app {

std::shared_ptr<CloudContext> make_cloud_context(const OpenedKeyStore& store, std::shared_ptr<CloudAgent> agent) {
  auto ctx = std::make_shared<CloudContext>();
  // Slot and error are taken over here because the opened-store record is a local of
  // start_cloud_context.
  ctx->key_store = store.slot;
  ctx->key_store_error = store.error;
  ctx->agent = std::move(agent);
  return ctx;
}

std::shared_ptr<CloudContext> start_cloud_context(platform::Env& env) {
  const OpenedKeyStore store = open_key_store(env.files(), app_support_dir(env));
  return make_cloud_context(store, build_cloud_agent(env));
}

}  // namespace app
