/*
 * Shows or edits the linked account's allow list through the site. The current list is fetched
 * first whatever the arguments, so a failed fetch is reported before a usage mistake. Every site
 * reply then goes through one reporter, which prints it and gives the exit code.
 */
#include <optional>

#include "cli/app.h"
#include "cli/commands.h"
#include "core/text.h"
#include "link/link.h"

namespace gw::cli {

std::optional<std::int64_t> findEntry(const std::vector<link::AllowEntry>& entries, int /*max*/,
                                      const std::string& target) {
  // Labels are tried before positions: if the first entry is labelled "2", the target "2" picks it
  // and not the second entry.
  for (const auto& e : entries) {
    if (text::EqualFoldUnicode(e.label, target)) return e.id;
  }
  // Positions count from 1, as the printed list does; the range check comes before the subtraction
  // and the cast.
  if (auto n = text::ParseInt(target); n.has_value() && *n >= 1 && *n <= static_cast<std::int64_t>(entries.size()))
    return entries[static_cast<std::size_t>(*n - 1)].id;
  return std::nullopt;
}

int AllowCommand(App& app, Args args) {
  if (!app.cfg.Linked()) {
    app.Say(app.err, "cli.not_linked");
    return 1;
  }
  // One time limit for every site call of the command.
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));
  const std::string& site = app.cfg.server_url;
  const std::string& token = app.cfg.token;

  const auto report = [&](const link::AllowReply& reply) {
    if (reply.error) {
      // A refusal has its own catalog text, chosen by its code; other errors share the network
      // one.
      if (const Error* refused = Find(*reply.error, ErrorKind::Refused)) {
        app.Say(app.err, "acc.err." + refused->code());
      } else {
        app.Say(app.err, "acc.err.network");
      }
      return 1;
    }
    if (reply.list.entries.empty()) {
      app.Say(app.out, "cli.allow.empty");
      return 0;
    }
    app.Say(app.out, "cli.allow.title",
            {{"n", static_cast<std::int64_t>(reply.list.entries.size())}, {"max", reply.list.max}});
    int pos = 0;
    for (const auto& e : reply.list.entries) {
      app.out << text::Sprintf("  %2d. %s (%s)\n", ++pos, e.label.c_str(),
                               app.catalog.T("acc.kind." + e.kind).c_str());
    }
    return 0;
  };

  link::AllowReply current = link::Allowed(ctx, site, token);
  if (current.error) return report(current);
  // With fewer than two arguments both iterators are the end, so `rest` is empty and a bare "add"
  // falls through to the usage text.
  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (args.empty()) return report(current);
  if (args[0] == "add" && !rest.empty()) return report(link::AllowAdd(ctx, site, token, text::Join(rest, " ")));
  if (args[0] == "remove" && !rest.empty()) {
    const std::string target = text::Join(rest, " ");
    // The target is resolved against the list just fetched, and the removal sends the entry's id,
    // not its position.
    auto id = findEntry(current.list.entries, current.list.max, target);
    if (!id) {
      app.Say(app.err, "cli.allow.unknown", {{"entry", target}});
      return 1;
    }
    return report(link::AllowRemove(ctx, site, token, *id));
  }
  app.Say(app.err, "cli.usage");
  return 2;
}

}  // namespace gw::cli
