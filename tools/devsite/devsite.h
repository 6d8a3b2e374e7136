// The development site: the site's HTTP API and hub, a ComfyUI and an Ollama
// simulator, and a page showing the worker as the hub sees it, with a form
// to hand it jobs and their results shown as people look at them. Everything
// listens on loopback, on ports the system chooses.
//
// It plays the hub's part in dispatching: a submitted job waits until a
// worker session announced itself ready and has room for it (its "max_jobs"),
// so that a worker never refuses a job for being busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "simulators.h"
#include "support/fake_site.h"

namespace gw::devsite {

struct Options {
  //! Where the results, the sample inputs and the uploads of the page go.
  std::string folder;
  //! The page's files (index.html, app.js, ...).
  std::string page_dir;
  //! The three.js package folder (with build/ and examples/); empty: the
  //! page's 3D viewer is unavailable.
  std::string three_dir;
  //! The version the site announces as the latest release.
  std::string version;
  Pace pace;
  //! A pairing is approved this long after it starts; 0 leaves it to the
  //! page's button.
  std::chrono::milliseconds approve_after{3000};
};

class DevSite {
 public:
  explicit DevSite(Options options);
  ~DevSite();
  DevSite(const DevSite&) = delete;
  DevSite& operator=(const DevSite&) = delete;

  std::string SiteUrl() const;
  std::string HubUrl() const;
  std::string ComfyUrl() const;
  std::string OllamaUrl() const;
  std::string PageUrl() const;
  //! Where result files are written, one folder per job.
  std::string ResultsDir() const;
  testing::FakeSite& site();

  //! Queues a job of `capability` with its raw JSON parameters; it goes to
  //! the worker as soon as one is ready and has room. Returns its id.
  Result<std::int64_t> Submit(const std::string& capability, const std::string& params, const std::string& by);
  //! Ready-to-run parameters of a job of each kind, by capability.
  json::Json Examples() const;
  //! Approves the pending pairing now; false when none is pending.
  bool ApprovePairing();

  //! The page's view: the worker, the pairing and every job.
  json::Json State() const;
  //! One job's view; null when unknown.
  json::Json JobView(std::int64_t id) const;
  //! Waits until every submitted job has ended (done or failed).
  bool WaitAllEnded(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::devsite
