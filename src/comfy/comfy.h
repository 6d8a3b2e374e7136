// Client of the local ComfyUI server: uploads input images, queues node
// graphs, follows their progress over the server's WebSocket, polls their
// history until they end, downloads the produced files, and withdraws a
// graph whose job was cancelled.
//
// A job creates one Client and runs its graphs one after the other. Failures
// worded from the server's answers read "ComfyUI : <msg>" (see ServerError);
// transport failures and the context's own error come back unchanged, so the
// job runners can tell a cancelled job from a failed graph.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "net/http.h"

namespace gw::comfy {

// ---- graphs ----

//! One node: its class name ("class_type") and its inputs ("inputs"), each a
//! constant (text, whole number, real, flag) or a Link.
struct Node {
  std::string class_type;
  json::OrderedJson inputs = json::OrderedJson::object();
};

//! Node id ("1", "2", ...) → node. Serialised as one JSON object.
using Graph = std::map<std::string, Node>;

//! The input value that feeds output `output` of node `node`: ["node", output].
json::OrderedJson Link(std::string_view node, int output);

//! The graph as ComfyUI's "prompt" object.
json::OrderedJson ToJson(const Graph& graph);

// ---- errors ----

inline constexpr std::string_view kErrorPrefix = "ComfyUI : ";

//! A failure worded from the server's answer: "ComfyUI : " + msg.
Error ServerError(std::string_view msg);
//! Whether `err` (or its chain) holds a ServerError.
bool IsServerError(const Error& err);

// ---- limits ----

inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;    //!< JSON answers
inline constexpr std::size_t kMaxFileBytes = 64u << 20;     //!< produced files
inline constexpr std::size_t kMaxSocketMessage = 32u << 20; //!< progress socket
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::chrono::milliseconds kPollEvery{500};
inline constexpr std::chrono::seconds kWatcherWait{3};
inline constexpr std::chrono::seconds kCancelTimeout{5};

// ---- produced files ----

//! One produced file as the server names it; `type` is "output" when the
//! server left it empty.
struct FileRef {
  std::string filename;
  std::string subfolder;
  std::string type = "output";
  bool operator==(const FileRef&) const = default;
};

//! Every file of {"images": [...]} with a non-empty name, in order. Other
//! output kinds give nothing.
std::vector<FileRef> allFiles(const json::Json& output);
//! The first file found depth first: an object with a text "filename" is the
//! answer; otherwise its members "images", "3d", "audio", "result", "files"
//! are searched in that order, then the others; arrays element by element.
std::optional<FileRef> firstFile(const json::Json& output);

//! Step progress of the running graph as the server reports it (value of max).
using StepProgress = std::function<void(std::int64_t value, std::int64_t max)>;

//! Output key → file bytes. A key "N" holds the first file of node N; a key
//! "*N" asks for all of N's files, answered as "N#0", "N#1", ...
using Files = std::map<std::string, std::string>;

class Client {
 public:
  //! A client of the server at `address` (a trailing "/" is dropped) with a
  //! fresh id "gavrik-" + 16 hex digits from a cryptographic random source.
  static std::unique_ptr<Client> New(std::string_view address);

  Client(std::string url, std::string id);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& url() const { return url_; }
  const std::string& id() const { return id_; }

  //! Uploads an input image; returns the name a LoadImage node takes
  //! ("subfolder/name", or the bare name without subfolder).
  Result<std::string> Upload(const Context& ctx, const std::string& file_name, std::string bytes);

  //! Queues `graph` and waits for it, returning the files named by `keys`
  //! (see Files). The progress socket is opened before the submission. When
  //! `ctx` ends, the prompt is deleted from the queue and, being the current
  //! one, interrupted; the context's error is returned.
  Result<Files> RunOutputs(const Context& ctx, const Graph& graph, const std::vector<std::string>& keys,
                           const StepProgress& progress);
  //! The first file of node `node`.
  Result<std::string> Run(const Context& ctx, const Graph& graph, const std::string& node,
                          const StepProgress& progress);
  //! Every file of node `node`, in the server's order.
  Result<std::vector<std::string>> RunAll(const Context& ctx, const Graph& graph, const std::string& node,
                                          const StepProgress& progress);

  // ---- inner steps, exposed for tests ----

  struct Polled {
    Files files;
    bool done = false;
  };
  //! One look at the history of `prompt_id`. A failed request is "not done"
  //! unless the context has ended.
  Result<Polled> result(const Context& ctx, const std::string& prompt_id, const std::vector<std::string>& keys);
  //! One produced file, at most kMaxFileBytes: a larger one fails the call.
  Result<std::string> view(const Context& ctx, const FileRef& file);
  //! Deletes `prompt_id` from the queue and interrupts it when it is current,
  //! on a context of its own limited to 5 seconds.
  void cancel(const std::string& prompt_id);

  void setPrompt(std::string prompt_id);
  std::string prompt() const;

 private:
  //! Sends `request` (path relative to the server) and decodes a 200 answer
  //! into `destination` when given.
  Result<void> doRequest(const Context& ctx, net::Request request, json::Json* destination);
  //! Follows the progress socket until `ctx` ends; `ready` is called once,
  //! when the socket is open or failed to open.
  void watch(const Context& ctx, const std::function<void()>& ready, const StepProgress& progress);

  std::string url_;
  std::string id_;
  net::Client http_;
  mutable Mutex mu_;
  std::string current_ GW_GUARDED_BY(mu_);
};

}  // namespace gw::comfy
