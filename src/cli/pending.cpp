// Commands whose machinery is not part of this build yet. They say so and
// fail instead of pretending to work.
#include "cli/app.h"

namespace gw::cli {

namespace {

int notBuilt(App& app, const char* name) {
  app.err << name << ": not available in this build\n";
  return 1;
}

}  // namespace

int StatusCommand(App& app, Args) { return notBuilt(app, "status"); }
int ExposeCommand(App& app, Args) { return notBuilt(app, "expose"); }
int LinkCommand(App& app, Args) { return notBuilt(app, "link"); }
int UnlinkCommand(App& app, Args) { return notBuilt(app, "unlink"); }
int AllowCommand(App& app, Args) { return notBuilt(app, "allow"); }
int HistoryCommand(App& app, Args) { return notBuilt(app, "history"); }
int RunCommand(App& app, Args) { return notBuilt(app, "run"); }

}  // namespace gw::cli
