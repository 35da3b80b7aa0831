#pragma once
// What every cloud relay call shares: made once at start-up, shared by reference count with the
// page server and each relay thread, never replaced.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/src/cloud/cloud_agent.h"
#include "app/src/keystore/key_store.h"

namespace app {

struct CloudContext {
  std::shared_ptr<KeyStoreSlot> key_store;
  std::optional<std::string> key_store_error;  // why the store did not open; fixed, read without a lock
  std::shared_ptr<CloudAgent> agent;
  std::atomic<std::uint32_t> in_flight{0};     // relay calls between their in-flight check and their end
};

// Start-up's step after opening the store and building the agent.
inline std::shared_ptr<CloudContext> make_cloud_context(const OpenedKeyStore& store,
                                                        std::shared_ptr<CloudAgent> agent) {
  auto ctx = std::make_shared<CloudContext>();
  ctx->key_store = store.slot;
  ctx->key_store_error = store.error;
  ctx->agent = std::move(agent);
  return ctx;
}

}  // namespace app
