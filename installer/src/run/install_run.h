#pragma once
// The install run: the one task that commit spawns. It walks the order component after
// component: requirements done, downloads waited for, each artifact installed by its method (or
// all Debian packages as one batch), post-install steps run, the outcome set as the component's
// phase, a failed component retried together with its fallback, and the two milestones
// (core-ready, all-done) checked after each, writing pending API keys at each milestone.
//
// Runs as a task of the engine's run time and holds the engine; it takes the engine's locks only
// for short steps and never across an await.
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

// Starts run_install_job on the engine's run time; the handle is not kept (the run ends after
// its last milestone check).
void spawn_install_run(const std::shared_ptr<Engine>& engine, std::vector<std::string> order);

base::async::Task<void> run_install_job(std::vector<std::string> order, std::shared_ptr<Engine> engine);

// The job's fetched file once its fetch stored an outcome (the fetch stores one on every path);
// its failure text as it came, "cancelled" when this wait was cancelled.
base::async::Task<FetchOutcome> wait_for_download(FetchJob& job);

// The component's phase; idle when it has none.
Phase component_phase(Engine& engine, std::string_view id);

// The ids of `ids` whose phase is error, in order.
std::vector<std::string> collect_failed_ids(Engine& engine, const std::vector<std::string>& ids);

// Emits core-ready once every core component of the order is final and all-done once every
// component is (each at most once per process, core-ready first), after writing pending keys.
base::async::Task<void> check_milestones(Engine& engine);

// Spreads the batch's `verified` over the packages in order (each up to its total) at once and
// then every 150 ms, until cancelled.
base::async::Task<void> deb_progress_ticker(base::async::TaskRunner& runtime, std::shared_ptr<ByteCounters> batch,
                                            std::vector<std::shared_ptr<FetchJob>> jobs);

// The `installing` message by method: "Unpacking", "Installing package", "Copying to
// Applications", "Placing app", "Placing model files", else "Installing".
std::string_view method_note(std::string_view method);

}  // namespace installer
