// devsite: the development site, for running the worker on one machine
// without a card, a ComfyUI or an Ollama.
//
//   devsite [--folder DIR] [--approve-after SECONDS] [--graph-seconds SECONDS]
//           [--word-ms MS] [--page-dir DIR] [--three-dir DIR]
//
// Prints the addresses it serves, one "devsite: <what> <address>" line each,
// then "devsite: ready", and serves until interrupted (Ctrl+C).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/text.h"
#include "devsite.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "update/version.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: devsite [--folder DIR] [--approve-after SECONDS] [--graph-seconds SECONDS] [--word-ms MS]\n"
               "               [--page-dir DIR] [--three-dir DIR]\n");
  return 2;
}

// strtod stops at the first character it cannot use, so requiring end to sit on the terminator
// refuses "1.5s", and the empty test is needed because empty text would otherwise pass as 0. The
// range test also turns away NaN, for which both comparisons are false, and keeps the later
// multiplication by 1000 well inside long long.
bool number(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && out >= 0 && out < 3600;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gw;
  const std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  devsite::Options o;
  o.version = update::kVersion;
  o.page_dir = GW_DEVSITE_PAGE_DIR;
  o.three_dir = GW_DEVSITE_THREE_DIR;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options come in pairs of name and value, so a name standing last is refused before the ++i
    // below could step past the end.
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    double n = 0;
    if (a == "--folder") {
      o.folder = v;
    } else if (a == "--page-dir") {
      o.page_dir = v;
    } else if (a == "--three-dir") {
      o.three_dir = v;
    } else if (a == "--approve-after" && number(v, n)) {
      // Multiplying before the cast keeps the fraction: 1.5 seconds become 1500 ms.
      o.approve_after = std::chrono::milliseconds(static_cast<long long>(n * 1000));
    } else if (a == "--graph-seconds" && number(v, n)) {
      o.pace.graph = std::chrono::milliseconds(static_cast<long long>(n * 1000));
    } else if (a == "--word-ms" && number(v, n)) {
      o.pace.token = std::chrono::milliseconds(static_cast<long long>(n));
    } else {
      // An unknown name and a value that number() refused both end here.
      return usage();
    }
  }
  if (o.folder.empty()) {
    // The process id keeps two sites started side by side out of each other's folder.
    o.folder = platform::JoinPath(platform::TempDir(),
                                  text::Sprintf("gavrik-devsite-%lld", static_cast<long long>(platform::ProcessId())));
  }
  if (!o.three_dir.empty() && !platform::Exists(platform::JoinPath(o.three_dir, "build"))) {
    std::fprintf(stderr, "devsite: no three.js at %s (run scripts/setup); the 3D viewer is off\n", o.three_dir.c_str());
    o.three_dir.clear();
  }

  Context ctx;
  platform::InterruptWatch watch(ctx);
  {
    // The inner scope destroys the site before "stopped" is printed, while ctx and watch outlive
    // it.
    devsite::DevSite site(o);
    std::printf("devsite: site     %s\n", site.SiteUrl().c_str());
    std::printf("devsite: hub      %s\n", site.HubUrl().c_str());
    std::printf("devsite: comfyui  %s\n", site.ComfyUrl().c_str());
    std::printf("devsite: ollama   %s\n", site.OllamaUrl().c_str());
    std::printf("devsite: page     %s\n", site.PageUrl().c_str());
    std::printf("devsite: results  %s\n", site.ResultsDir().c_str());
    std::printf("devsite: ready\n");
    // Stdout is fully buffered when it goes to a pipe, so without this a script waiting for
    // "ready" would see nothing while the site serves.
    std::fflush(stdout);
    ctx.Wait();
  }
  std::printf("devsite: stopped\n");
  return 0;
}
