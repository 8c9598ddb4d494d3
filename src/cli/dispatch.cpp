// The command dispatcher of the client: one command per process, found in the command table.
#include "cli/dispatch.h"

#include <cstdio>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/render.h"
#include "util/json.h"

namespace tavrin {

namespace {

int printBanner(int status) {
  std::string b = banner();
  fputs(b.c_str(), stdout);
  fflush(stdout);
  return status;
}

}  // namespace

int dispatch(std::vector<std::string> args) {
  bool json = false;
  if (!args.empty() && args[0] == "-j") {
    json = true;
    args.erase(args.begin());
  }
  if (args.empty()) return printBanner(0);

  const Command* c = findCommand(args[0]);
  if (c && c->local) {
    if (auto status = c->local(args)) return *status;
    die(std::string(c->usage));
  }
  if (!c || !c->request) return printBanner(2);

  std::optional<ApiCall> call = c->request(args);
  if (!call) die(std::string(c->usage));
  CallOutcome outcome = localCall(call->method, call->path, call->body ? &*call->body : nullptr);
  // The reply is printed only once the checker lets it through.
  makeReplyChecker(json)(outcome);
  if (json) printJSON(*outcome.reply);
  else c->render(args, *outcome.reply);
  return 0;
}

}  // namespace tavrin
