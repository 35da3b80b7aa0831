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
  std::atomic<std::uint64_t> in_flight{0};     // relay calls between their in-flight check and their end
};

// The record for an opened store and a built agent, with nothing in flight.
std::shared_ptr<CloudContext> make_cloud_context(const OpenedKeyStore& store, std::shared_ptr<CloudAgent> agent);

// Start-up's cloud steps, in order: open the key store in the state dir (it logs its line),
// build the cloud HTTP agent, make the context. Never fails: a store that cannot open leaves
// the context with its reason. Run once, before the page server and the listeners start.
std::shared_ptr<CloudContext> start_cloud_context(platform::Env& env);

}  // namespace app
