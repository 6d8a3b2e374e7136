// What every console command receives: the catalog in the owner's language,
// the loaded settings, its arguments and the two output streams.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "config/config.h"
#include "i18n/i18n.h"

namespace gw::cli {

struct App {
  i18n::Catalog catalog;
  config::Config cfg;
  std::ostream& out;
  std::ostream& err;

  //! Prints one catalog text as a line.
  void Say(std::ostream& to, std::string_view key, std::initializer_list<i18n::Param> params = {}) const {
    to << catalog.T(key, params) << '\n';
  }
};

using Args = std::span<const std::string>;

//! The whole program: start-up, settings, catalog, dispatch. Returns the exit
//! code. `args` excludes the program name.
int Main(Args args, std::ostream& out, std::ostream& err);

int ConfigCommand(App& app, Args args);
int StatusCommand(App& app, Args args);
int ExposeCommand(App& app, Args args);
int LinkCommand(App& app, Args args);
int UnlinkCommand(App& app, Args args);
int AllowCommand(App& app, Args args);
int HistoryCommand(App& app, Args args);
int RunCommand(App& app, Args args);

}  // namespace gw::cli
