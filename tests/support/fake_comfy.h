// A ComfyUI stand-in on loopback that answers every call the worker makes:
// /system_stats, /object_info/<class>, /upload/image, /prompt,
// /history/<id>, /view, /queue, /interrupt and the /ws progress socket.
// Node classes, selection values, graph outcomes, files, failures and delays
// are scripted per test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/fault_table.h"
#include "support/loopback_server.h"

namespace gw::testing {

class FakeComfy {
 public:
  //! How a selection input describes its values in /object_info.
  enum class ChoiceForm {
    ListFirst,  //!< [["a", "b"], {...}]
    Combo,      //!< ["COMBO", {"options": ["a", "b"]}]
  };

  //! What happens to the next submitted graph.
  struct Outcome {
    std::string status_str = "success";  //!< "success", "error", or anything for "still running"
    std::string outputs = "{}";          //!< raw JSON of "outputs"
    std::string messages = "[]";         //!< raw JSON of "status"."messages"
    int running_polls = 0;               //!< history answers without the entry first
    //! Raw "data" objects of "progress" messages sent on the socket after the
    //! submission; "prompt_id" is filled in when a message lacks it and
    //! `progress_prompt_id` is true.
    std::vector<std::string> progress;
    bool progress_prompt_id = true;
    //! Non-empty: /prompt answers 200 with this "error" and no prompt id.
    std::string refuse_error;
    //! How long the graph runs, as a person would watch it: its history
    //! shows no entry before this has passed since the submission, and its
    //! progress messages go out spread evenly over it (all at once when 0).
    std::chrono::milliseconds run_time{0};
  };

  //! What a Producer makes of one graph: its outcome, and the files its
  //! nodes produced (node id → bytes), served by /view and listed in the
  //! outcome's outputs as {"images": [...]}.
  struct Produced {
    Outcome outcome;
    std::map<std::string, std::string> files;
  };
  //! Answers a submitted graph ("prompt" object) from what was uploaded so
  //! far (file name → bytes); nullopt leaves it to the scripted outcomes.
  //! Called outside the fake's lock, on the server's task.
  using Producer = std::function<std::optional<Produced>(const json::Json& graph,
                                                         const std::map<std::string, std::string>& uploads)>;

  explicit FakeComfy(LoopbackOptions options = {});
  ~FakeComfy();

  std::string Url() const { return server_.Url(); }
  LoopbackServer& server() { return server_; }
  FaultTable& faults() { return faults_; }

  void SetVersion(std::string version);
  void SetDevices(std::vector<std::string> devices);

  //! A node class with no selection inputs.
  void AddNode(const std::string& node_class);
  //! A node class with one selection input offering `values`.
  void AddChoices(const std::string& node_class, const std::string& input, std::vector<std::string> values,
                  ChoiceForm form = ChoiceForm::ListFirst);
  //! The raw JSON description of a node class, as /object_info shows it.
  void SetNodeDescription(const std::string& node_class, std::string raw_json);
  void RemoveNode(const std::string& node_class);
  //! Replaces the whole /object_info/<class> answer body.
  void SetObjectInfoAnswer(const std::string& node_class, std::string raw_body);

  void PushOutcome(Outcome outcome);
  //! Makes the outcomes of graphs from their content (see Producer).
  void SetProducer(Producer producer);
  //! A file served by /view.
  void AddFile(const std::string& filename, const std::string& subfolder, const std::string& type, std::string data);
  //! The subfolder /upload/image answers with.
  void SetUploadSubfolder(std::string subfolder);

  // What the fake saw.
  std::vector<std::string> Prompts() const;         //!< /prompt bodies
  std::vector<std::string> DeletedPrompts() const;  //!< ids of /queue deletes
  int Interrupts() const;
  std::map<std::string, std::string> Uploads() const;  //!< file name → bytes
  std::size_t ObjectInfoRequests() const;
  std::size_t ConnectedSockets() const;  //!< /ws connections open now
  //! /history requests for a submitted prompt: once one arrived, the client
  //! knows the prompt's id (and can withdraw it).
  std::size_t HistoryPolls() const;
  //! Waits until at least `n` history requests (as HistoryPolls counts them)
  //! arrived; false when `timeout` passed first.
  bool WaitHistoryPolls(std::size_t n, std::chrono::milliseconds timeout) const;
  //! Waits until at least `n` /interrupt requests arrived.
  bool WaitInterrupts(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Prompt {
    Outcome outcome;
    int polls = 0;
    std::chrono::steady_clock::time_point due{};  //!< no history entry before
  };
  //! A socket message held until its time (graphs with a run time).
  struct Timed {
    std::chrono::steady_clock::time_point due;
    std::string client_id;
    std::string message;
  };

  HttpResponse objectInfo(const HttpRequest& req);
  HttpResponse submit(const HttpRequest& req);
  HttpResponse history(const HttpRequest& req);
  void socket(WsPeer& peer);

  mutable std::mutex mu_;
  std::string version_ = "0.3.40";                   // guarded by mu_
  std::vector<std::string> devices_ = {"cuda:0 NVIDIA Test Card"};  // guarded by mu_
  std::map<std::string, std::string> nodes_;         // guarded by mu_; class → description
  std::map<std::string, std::string> info_answers_;  // guarded by mu_
  std::vector<Outcome> pending_outcomes_;            // guarded by mu_
  std::map<std::string, Prompt> prompts_;            // guarded by mu_
  std::vector<std::string> prompt_bodies_;           // guarded by mu_
  std::vector<std::string> deleted_;                 // guarded by mu_
  int interrupts_ = 0;                               // guarded by mu_
  std::map<std::string, std::string> files_;         // guarded by mu_; type/subfolder/name → bytes
  std::map<std::string, std::string> uploads_;       // guarded by mu_
  std::string upload_subfolder_;                     // guarded by mu_
  std::size_t object_info_requests_ = 0;             // guarded by mu_
  std::map<std::string, std::vector<std::string>> outbox_;  // guarded by mu_; client id → messages
  std::vector<Timed> timed_;                                // guarded by mu_
  std::size_t connected_ = 0;                        // guarded by mu_
  mutable std::condition_variable cv_;  // a socket message queued; a graph, history request or interrupt seen
  int next_prompt_ = 1;                              // guarded by mu_
  Producer producer_;                                // guarded by mu_
  int produced_files_ = 0;                           // guarded by mu_
  std::size_t history_polls_ = 0;                    // guarded by mu_
  FaultTable faults_;
  LoopbackServer server_;  // last: stops before the state above goes
};

}  // namespace gw::testing
