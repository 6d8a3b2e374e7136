/*
 * Turns the argument list into one command call and an exit code. Settings are loaded first, since
 * their language picks the catalog for the messages that follow; help and version are answered
 * here, and other words are looked up in a table of functions that share one signature.
 */
#include <map>

#include "cli/app.h"
#include "platform/platform.h"
#include "update/update.h"
#include "update/version.h"

namespace gw::cli {

namespace {

using Command = int (*)(App&, Args);

const std::map<std::string, Command, std::less<>> kCommands = {
    {"status", StatusCommand}, {"expose", ExposeCommand}, {"config", ConfigCommand},
    {"link", LinkCommand},     {"unlink", UnlinkCommand}, {"allow", AllowCommand},
    {"history", HistoryCommand}, {"run", RunCommand},
};

}  // namespace

int Main(Args args, std::ostream& out, std::ostream& err) {
  update::Started();
  platform::SetupConsole();
  config::Loaded loaded = config::Load();
  // Braced initialisers run left to right, so lang is read before the config is moved into app.
  App app{i18n::Load(loaded.config.lang), std::move(loaded.config), out, err};
  // Every command, version included, refuses to run on broken settings, so
  // the owner sees the problem before anything else happens.
  if (loaded.error) {
    app.Say(err, "err.config", {{"error", loaded.error->message()}});
    return 1;
  }
  if (args.empty()) {
    app.Say(out, "cli.usage");
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "--help" || word == "help" || word == "aide") {
    app.Say(out, "cli.usage");
    return 0;
  }
  if (word == "version" || word == "--version") {
    out << update::kVersion << '\n';
    return 0;
  }
  auto it = kCommands.find(word);
  if (it == kCommands.end()) {
    app.Say(err, "cli.unknown", {{"cmd", word}});
    app.Say(err, "cli.usage");
    return 2;
  }
  // The command receives only what follows its own name.
  return it->second(app, args.subspan(1));
}

}  // namespace gw::cli
