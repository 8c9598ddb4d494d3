// The command dispatcher of the client: one command per process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "store/settings.h"
#include "cli/client.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/render.h"
#include "cli/service.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr const char* kDefaultController = "https://controller.ulmartavrin.net";

// "%s" stands for the version string.
constexpr const char* kBanner =
    "Ulmar Tavrin %s: private mesh networking\n"
    "\n"
    "Usage: tavrin [-j] <command>\n"
    "\n"
    "  join <network-id> [--controller URL] [--name NAME] [--session TOKEN]   join a network\n"
    "                                                       --session: account session, needed on networks that require sign-in\n"
    "                                                       (or set TAVRIN_SESSION; the token is sent once and never stored)\n"
    "  leave <network-id>                                   leave a network\n"
    "  networks                                             list joined networks\n"
    "  peers [network-id]                                   list other devices\n"
    "  proxy-mode <network-id> on|off                          join with NO network adapter; apps use a local proxy (for apps that refuse VPNs)\n"
    "  proxy-exit <network-id> <device-id|off>                 browse from another member's internet connection (proxy mode)\n"
    "  proxy-node <network-id> on|off                          offer this device as a proxy exit (owner approves)\n"
    "  use-exit <network-id> <device-id|auto|off>            send my internet through a device (auto = follow the network owner's choice)\n"
    "  exit-node <network-id> on|off                        offer this server as an internet exit (owner approves)\n"
    "  info                                                 show this device's ID\n"
    "  status                                               daemon + network summary\n"
    "  daemon                                               run the background daemon (root/admin)\n"
    "  service install|uninstall                            start the daemon at boot\n"
    "  version\n"
    "\n"
    "  -j    JSON output\n";

void printBanner() {
  std::string b = kBanner;
  b.replace(b.find("%s"), 2, kVersion);
  fputs(b.c_str(), stdout);
  fflush(stdout);
}

const std::string& arg(const std::vector<std::string>& a, size_t i) {
  static const std::string empty;
  return i < a.size() ? a[i] : empty;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

bool onOff(const std::string& v, bool& on) {
  if (v == "on") return on = true, true;
  if (v == "off") return on = false, true;
  return false;
}

// One daemon call: the reply is printed only once the checker lets it through.
struct Caller {
  const std::vector<std::string>& args;
  bool json;
  ReplyChecker check;

  int operator()(const char* method, const char* path, const Body* body = nullptr) const {
    auto outcome = localCall(method, path, body);
    check(outcome);
    printResult(args, json, *outcome.reply);
    return 0;
  }
};

int runJoin(const std::vector<std::string>& args, const Caller& call) {
  FlagSet flags("join");
  std::string controller = envOr("TAVRIN_CONTROLLER", kDefaultController);
  std::string name = hostname();
  std::string session = envOr("TAVRIN_SESSION", "");
  flags.addString("controller", &controller, "controller URL");
  flags.addString("name", &name, "device name");
  flags.addString("session", &session, "account session token (only for networks that require sign-in)");

  std::vector<std::string> flagArgs;
  std::string id;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      flagArgs.push_back(a);
      if (a.find('=') == std::string::npos && i + 1 < args.size()) flagArgs.push_back(args[++i]);
    } else if (!a.empty() && id.empty()) {
      id = a;
    }
  }
  flags.parseOrExit(flagArgs);
  if (id.empty()) die("usage: tavrin join <network-id> [--controller URL] [--name NAME] [--session TOKEN]");

  while (!controller.empty() && controller.back() == '/') controller.pop_back();
  Body body = {{"NetworkID", toLower(id)}, {"Controller", controller}, {"Name", name}, {"Session", session}};
  return call("POST", "/join", &body);
}

}  // namespace

int dispatch(std::vector<std::string> args) {
  bool json = false;
  if (!args.empty() && args[0] == "-j") {
    json = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    printBanner();
    return 0;
  }
  const Caller call{args, json, makeReplyChecker(json)};
  const std::string& cmd = args[0];
  const std::string& a1 = arg(args, 1);
  const std::string& a2 = arg(args, 2);

  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    printBanner();
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    printf("%s\n", kVersion);
    return 0;
  }
  if (cmd == "info" || cmd == "status" || cmd == "networks" || cmd == "listnetworks" || cmd == "peers") {
    return call("GET", "/status");
  }
  if (cmd == "join") return runJoin(args, call);
  if (cmd == "leave") {
    if (a1.empty()) die("usage: tavrin leave <network-id>");
    Body body = {{"NetworkID", toLower(a1)}};
    return call("POST", "/leave", &body);
  }
  if (cmd == "use-exit") {
    if (args.size() < 3) die("usage: tavrin use-exit <network-id> <device-id|auto|off>");
    std::string dev = toLower(a2);
    if (dev == "off" || dev == "none" || dev == "direct") dev.clear();
    Body body = {{"NetworkID", toLower(a1)}, {"DeviceID", dev}};
    return call("POST", "/use-exit", &body);
  }
  if (cmd == "proxy-exit") {
    if (args.size() < 3) die("usage: tavrin proxy-exit <network-id> <device-id|off>");
    std::string dev = toLower(a2);
    if (dev == "off" || dev == "none") dev.clear();
    Body body = {{"NetworkID", toLower(a1)}, {"DeviceID", dev}};
    return call("POST", "/proxy-exit", &body);
  }
  static const std::map<std::string, std::pair<const char*, const char*>> switches = {
      {"exit-node", {"/exit-offer", "usage: tavrin exit-node <network-id> on|off"}},
      {"proxy-mode",
       {"/proxy-mode",
        "usage: tavrin proxy-mode <network-id> on|off   (on = join with no network adapter; apps use a local proxy)"}},
      {"proxy-node", {"/proxy-offer", "usage: tavrin proxy-node <network-id> on|off   (offer this device as a proxy exit)"}},
  };
  if (auto sw = switches.find(cmd); sw != switches.end()) {
    bool on = false;
    if (args.size() < 3 || !onOff(a2, on)) die(sw->second.second);
    Body body = {{"NetworkID", toLower(a1)}, {"On", on}};
    return call("POST", sw->second.first, &body);
  }
  if (cmd == "service") {
    if (a1.empty()) die("usage: tavrin service install|uninstall");
    std::string owner = envOr("TAVRIN_OWNER_SID", "");
    for (size_t i = 2; i + 1 < args.size(); ++i)
      if (args[i] == "--owner-sid") owner = args[i + 1];
    if (auto err = service(a1, owner)) die(err.message());
    return 0;
  }
  printBanner();
  return 2;
}

}  // namespace tavrin
