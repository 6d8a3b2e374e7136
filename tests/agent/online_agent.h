// The fixture of the job tests that run through a whole agent: the site and
// hub fake, a ComfyUI fake, a linked client whose detection finds what the
// test says, online before the test body starts.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "detect/detect.h"
#include "platform/platform.h"
#include "support/fake_comfy.h"
#include "support/fake_site.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace gw::agent {

//! A capability detection found available, with its models.
inline detect::Capability Available(std::string id, std::vector<std::string> models) {
  detect::Capability c;
  c.id = std::move(id);
  c.available = true;
  c.models = std::move(models);
  return c;
}

class OnlineAgent : public ::testing::Test {
 protected:
  void TearDown() override {
    agent_.reset();
    platform::UnsetEnv("GAVRIK_WORKER_DIR");
  }

  //! Writes worker.json (the fakes' addresses and the token, then
  //! `settings`: further members as JSON text, without braces), starts the
  //! agent with detection answering `report`, and waits for the hub
  //! session. Called from SetUp, where a fatal failure skips the test.
  void StartOnline(const std::string& settings, std::function<detect::Report()> report) {
    platform::SetEnv("GAVRIK_WORKER_DIR", dir_.path());
    site_.SetToken("tok");
    site_.SetAutoWelcome(protocol::Welcome{7, "ana", "", ""});
    const std::string text = R"({"server_url": ")" + site_.Url() + R"(", "comfy_url": ")" + comfy_.Url() +
                             R"(", "token": "tok", )" + settings + "}";
    ASSERT_THAT(platform::WriteFile(dir_.File("worker.json"), text), gw::testing::IsOk());
    Options o;
    o.detect = [report = std::move(report)](const Context&, const std::string&, const std::string&) {
      return report();
    };
    o.detect_every = std::chrono::milliseconds(50);
    o.host_name = [] { return std::string("pc"); };
    agent_ = Agent::New("0.15.1", o);
    agent_->Start(ctx_);
    ASSERT_TRUE(gw::testing::WaitUntil([&] { return agent_->View().hub.state == hubconn::State::kOnline; }))
        << "the agent never came online: " << hubconn::Text(agent_->View().hub.state);
  }

  //! The hub's answer to job `id`: "done" with its text, or "failed" with
  //! its error and retry flag.
  struct Outcome {
    bool done = false;
    std::string text;
    bool retry = false;
  };
  Outcome WaitOutcome(std::int64_t id, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    Outcome outcome{false, "no answer", false};
    (void)site_.WaitMessageWhere(
        [&](const gw::testing::HubMessage& m) {
          if (m.envelope.type == "done") {
            protocol::Done d;
            if (!protocol::DecodeData(m.envelope.data, d).has_value() || d.id != id) return false;
            outcome = {true, d.text, false};
            return true;
          }
          if (m.envelope.type == "failed") {
            protocol::Failed f;
            if (!protocol::DecodeData(m.envelope.data, f).has_value() || f.id != id) return false;
            outcome = {false, f.error, f.retry};
            return true;
          }
          return false;
        },
        timeout);
    return outcome;
  }

  //! Waits until job `id`'s graph runs on ComfyUI (the client polls its
  //! history, so it knows the prompt's id), has the hub cancel the job and
  //! waits for the client to interrupt ComfyUI.
  ::testing::AssertionResult CancelOnceTheGraphRuns(std::int64_t id) {
    if (!comfy_.WaitHistoryPolls(1, std::chrono::seconds(20))) {
      return ::testing::AssertionFailure() << "job " << id << "'s graph never ran";
    }
    if (!site_.SendCancel(id)) return ::testing::AssertionFailure() << "no hub session to cancel job " << id;
    if (!comfy_.WaitInterrupts(1, std::chrono::seconds(10))) {
      return ::testing::AssertionFailure() << "ComfyUI was not interrupted after job " << id << " was cancelled";
    }
    return ::testing::AssertionSuccess();
  }

  gw::testing::TempDir dir_;
  gw::testing::FakeSite site_;
  gw::testing::FakeComfy comfy_;
  Context ctx_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace gw::agent
