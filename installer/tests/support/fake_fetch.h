#pragma once
// Fetch jobs for tests of commit and the install run, in place of the download engine: jobs are
// made as the engine makes them (one per artifact, in order, reused by key, the first caller's
// background flag kept) with the source the test chose, and starting a job stores the outcome
// the test chose in its result channel (or leaves it empty for the test to fill later).
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "installer/src/engine/engine.h"
#include "installer/src/engine/plan.h"

namespace installertest {

class FakeFetch {
 public:
  // By job key ("<component>/<file>"); a job without an entry is remote and succeeds with the
  // path "<files>/<file>".
  std::map<std::string, installer::ArtifactSource> sources;
  std::map<std::string, installer::FetchOutcome> outcomes;
  std::set<std::string> held;  // started, but left without an outcome
  std::string files = "/nonexistent";

  void attach(installer::Engine& engine) {
    engine.hooks.ensure_jobs = [this](installer::Engine& e, const std::string& id, bool background) {
      return ensure_jobs(e, id, background);
    };
    engine.hooks.start_fetch_job = [this](installer::Engine&, const std::shared_ptr<installer::FetchJob>& job) {
      start(job);
    };
    engine.hooks.deselect = [this](installer::Engine& e, const std::string& id) {
      std::lock_guard<std::mutex> g(mu_);
      deselected_.push_back(id);
      e.jobs.with([&](auto& jobs) {
        for (auto it = jobs.begin(); it != jobs.end();) {
          if (it->second->component == id && it->second->started) {
            it->second->counters->cancel = true;
            it = jobs.erase(it);
          } else {
            ++it;
          }
        }
      });
    };
  }

  std::vector<std::string> started() const {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }
  std::vector<std::string> deselected() const {
    std::lock_guard<std::mutex> g(mu_);
    return deselected_;
  }

 private:
  std::vector<std::shared_ptr<installer::FetchJob>> ensure_jobs(installer::Engine& e, const std::string& id,
                                                                bool background) {
    const installer::Manifest m = installer::manifest_snapshot(e);
    const installer::Component* c = installer::find_component(m, id);
    if (!c) return {};
    std::vector<std::shared_ptr<installer::FetchJob>> out;
    e.jobs.with([&](auto& jobs) {
      for (const auto& a : c->artifacts) {
        const std::string key = installer::job_key(id, a.file);
        auto& slot = jobs[key];
        if (!slot) {
          const auto s = sources.find(key);
          slot = installer::make_fetch_job(e.env, e.payload, id, a,
                                           s == sources.end() ? installer::ArtifactSource{} : s->second, background);
        }
        out.push_back(slot);
      }
    });
    return out;
  }

  void start(const std::shared_ptr<installer::FetchJob>& job) {
    if (job->started.exchange(true)) return;
    const std::string key = installer::job_key(job->component, job->artifact.file);
    {
      std::lock_guard<std::mutex> g(mu_);
      started_.push_back(key);
    }
    if (held.count(key)) return;
    const auto o = outcomes.find(key);
    job->result.set(o != outcomes.end() ? o->second
                                        : installer::FetchOutcome(installer::FetchedFile{files + "/" + job->artifact.file, false}));
  }

  mutable std::mutex mu_;
  std::vector<std::string> started_;
  std::vector<std::string> deselected_;
};

}  // namespace installertest
