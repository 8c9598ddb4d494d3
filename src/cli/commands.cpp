// The client's commands, one row each, in the order of the usage banner.
#include "cli/commands.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "cli/flags.h"
#include "cli/render.h"
#include "cli/service.h"
#include "store/settings.h"
#include "store/status.h"
#include "util/json.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr const char* kDefaultController = "https://controller.ulmartavrin.net";

// Around the commands' lines; "%s" stands for the version string.
constexpr std::string_view kBannerHead =
    "Ulmar Tavrin %s: private mesh networking\n"
    "\n"
    "Usage: tavrin [-j] <command>\n"
    "\n";
constexpr std::string_view kBannerTail =
    "\n"
    "  -j    JSON output\n";

// Lets the rows read an argument by position without checking the length: a missing one reads as
// an empty text. The fallback is static because the result is a reference and must outlive the
// call.
const std::string& arg(const Args& a, size_t i) {
  static const std::string empty;
  return i < a.size() ? a[i] : empty;
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// Accepts exactly "on" and "off" in lower case. The return value says whether the word was
// understood, not which way the switch goes; `on` is left untouched when it was not.
bool onOff(const std::string& v, bool& on) {
  if (v == "on") return on = true, true;
  if (v == "off") return on = false, true;
  return false;
}

// A network setting switched on or off: `<command> <network-id> on|off`.
std::optional<ApiCall> switchCall(const Args& args, const char* path) {
  bool on = false;
  // Words past the third are ignored. `lockdown ABC on` posts NetworkID "abc" and On true, while
  // `lockdown ABC yes` makes dispatch end with the row's usage line.
  if (args.size() < 3 || !onOff(arg(args, 2), on)) return std::nullopt;
  return ApiCall{"POST", path, Body{{"NetworkID", toLower(arg(args, 1))}, {"On", on}}};
}

// A device chosen for a network: `<command> <network-id> <device-id|...>`; the words in `none`
// (in any case) choose no device.
std::optional<ApiCall> deviceCall(const Args& args, const char* path, std::initializer_list<std::string_view> none) {
  if (args.size() < 3) return std::nullopt;
  std::string dev = toLower(arg(args, 2));
  // The comparison is exact against the lowered text, so the words in `none` must be given in
  // lower case. `use-exit ABC None` posts NetworkID "abc" and an empty DeviceID.
  for (std::string_view word : none)
    if (dev == word) dev.clear();
  return ApiCall{"POST", path, Body{{"NetworkID", toLower(arg(args, 1))}, {"DeviceID", dev}}};
}

// Shared by the rows that only show state: they fetch the same reply and each render picks its
// part. It never refuses its arguments, which is why those rows need no usage text.
std::optional<ApiCall> statusCall(const Args&) { return ApiCall{"GET", "/status", std::nullopt}; }

// The text of a switch's reply: `on` for "on", `off` for "off".
void switchText(const Args& args, const char* on, const char* off) { printText(arg(args, 2) == "on" ? on : off); }

// Flags may stand before or after the network id. FlagSet stops at the first word that is not a
// flag, so the line is first sorted into flags with their values and the id, and only the flags
// are parsed.
std::optional<ApiCall> joinCall(const Args& args) {
  FlagSet flags("join");
  // Each variable must hold its default before addString, which records the value it finds there;
  // parsing then overwrites the variable in place.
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
      // A flag without "=" takes the next word along, as FlagSet::parse will. `join --name box
      // abc` gives the flags {"--name", "box"} and the id "abc"; without this step "box" would be
      // taken for the network. A known flag at the end of the line goes in alone, and parse
      // reports that it needs an argument.
      if (a.find('=') == std::string::npos && i + 1 < args.size()) flagArgs.push_back(args[++i]);
    } else if (!a.empty() && id.empty()) {
      id = a;
    }
  }
  // Comes before the id check so that `join -h` prints the flag summary and exits with 0 instead
  // of ending in the usage error.
  flags.parseOrExit(flagArgs);
  if (id.empty()) return std::nullopt;

  while (!controller.empty() && controller.back() == '/') controller.pop_back();
  return ApiCall{"POST", "/join",
                 Body{{"NetworkID", toLower(id)}, {"Controller", controller}, {"Name", name}, {"Session", session}}};
}

void joinText(const Args&, const Json& reply) {
  const Json* authorized = replyMember(reply, "authorized");
  std::string name = plainValue(replyMember(reply, "name"));
  // Only a boolean true counts as connected; a missing member, null or another type gets the
  // waiting text.
  if (authorized && authorized->is_boolean() && authorized->get<bool>())
    printText("200 join OK: connected to " + name + "\n");
  else
    printText("200 join OK: waiting for an administrator to authorise this device in the dashboard (" + name + ")\n");
}

std::optional<int> serviceRun(const Args& args) {
  if (arg(args, 1).empty()) return std::nullopt;
  std::string owner = envOr("TAVRIN_OWNER_SID", "");
  // The option wins over TAVRIN_OWNER_SID, and the last of several wins. The loop stops one word
  // short of the end so that args[i + 1] exists.
  for (size_t i = 2; i + 1 < args.size(); ++i)
    if (args[i] == "--owner-sid") owner = args[i + 1];
  // die does not return, so status 0 is reached only when the service step reported no error.
  if (auto err = service(arg(args, 1), owner)) die(err.message());
  return 0;
}

// dispatch tries `local` first, then `request`; a row with neither gets the banner and status 2
// there. A row with `request` needs `render` as well, since dispatch calls it unchecked, and a row
// whose function can return nothing needs `usage`, the text the process then ends with. The table
// is const and lives as long as the program, so the pointers from findCommand stay valid.
const std::vector<Command> kCommands = {
    {.names = {"join"},
     .banner = "  join <network-id> [--controller URL] [--name NAME] [--session TOKEN]   join a network\n"
               "                                                       --session: account session, needed on networks that require sign-in\n"
               "                                                       (or set TAVRIN_SESSION; the token is sent once and never stored)\n",
     .usage = "usage: tavrin join <network-id> [--controller URL] [--name NAME] [--session TOKEN]",
     .request = joinCall,
     .render = joinText},
    {.names = {"leave"},
     .banner = "  leave <network-id>                                   leave a network\n",
     .usage = "usage: tavrin leave <network-id>",
     .request = [](const Args& a) -> std::optional<ApiCall> {
       if (arg(a, 1).empty()) return std::nullopt;
       return ApiCall{"POST", "/leave", Body{{"NetworkID", toLower(arg(a, 1))}}};
     },
     .render = [](const Args&, const Json&) { printText("200 leave OK\n"); }},
    {.names = {"networks", "listnetworks"},
     .banner = "  networks                                             list joined networks\n",
     .request = statusCall,
     .render = [](const Args&, const Json& reply) { printNetworks(reply); }},
    {.names = {"peers"},
     .banner = "  peers [network-id]                                   list other devices\n",
     .request = statusCall,
     .render = [](const Args& a, const Json& reply) { printPeers(reply, a.size() > 1 ? &a[1] : nullptr); }},
    {.names = {"proxy-mode"},
     .banner = "  proxy-mode <network-id> on|off                          join with NO network adapter; apps use a local proxy (for apps that refuse VPNs)\n",
     .usage = "usage: tavrin proxy-mode <network-id> on|off   (on = join with no network adapter; apps use a local proxy)",
     .request = [](const Args& a) { return switchCall(a, "/proxy-mode"); },
     .render = [](const Args& a, const Json&) {
       switchText(a, "200 proxy mode on: no network adapter. Point apps at the proxy address shown by 'tavrin status'.\n",
                  "200 proxy mode off: back to the normal adapter\n");
     }},
    {.names = {"proxy-exit"},
     .banner = "  proxy-exit <network-id> <device-id|off>                 browse from another member's internet connection (proxy mode)\n",
     .usage = "usage: tavrin proxy-exit <network-id> <device-id|off>",
     .request = [](const Args& a) { return deviceCall(a, "/proxy-exit", {"off", "none"}); },
     .render = [](const Args& a, const Json&) {
       // render gets the words as typed, not the request, so it lowers them again. The words
       // tested here must match the list given to deviceCall above, or the text would disagree
       // with what was sent.
       std::string dev = toLower(arg(a, 2));
       if (dev == "off" || dev == "none") printText("200 no proxy exit chosen\n");
       else printText("200 browsing via " + dev + " (takes effect within a few seconds)\n");
     }},
    {.names = {"proxy-node"},
     .banner = "  proxy-node <network-id> on|off                          offer this device as a proxy exit (owner approves)\n",
     .usage = "usage: tavrin proxy-node <network-id> on|off   (offer this device as a proxy exit)",
     .request = [](const Args& a) { return switchCall(a, "/proxy-offer"); },
     .render = [](const Args& a, const Json&) {
       switchText(a, "200 offering this device as a proxy exit. The network owner must approve it in the dashboard.\n",
                  "200 no longer offering a proxy exit\n");
     }},
    {.names = {"use-exit"},
     .banner = "  use-exit <network-id> <device-id|auto|off>            send my internet through a device (auto = follow the network owner's choice)\n",
     .usage = "usage: tavrin use-exit <network-id> <device-id|auto|off>",
     .request = [](const Args& a) { return deviceCall(a, "/use-exit", {"off", "none", "direct"}); },
     .render = [](const Args& a, const Json&) {
       std::string dev = toLower(arg(a, 2));
       // "auto" is not in deviceCall's list, so it travels as the DeviceID like a device's own id
       // and needs its own text here.
       if (dev == "off" || dev == "none" || dev == "direct") printText("200 internet: direct\n");
       else if (dev == kExitFollowNetwork) printText("200 internet: following the network's choice\n");
       else printText("200 internet: via " + dev + " (takes effect within a few seconds)\n");
     }},
    {.names = {"lockdown"},
     .banner = "  lockdown <network-id> on|off                         block internet traffic outside the exit, even while tavrin is down\n",
     .usage = "usage: tavrin lockdown <network-id> on|off   (on = block internet traffic outside the exit, even while tavrin is down)",
     .request = [](const Args& a) { return switchCall(a, "/lockdown"); },
     .render = [](const Args& a, const Json&) {
       switchText(a, "200 lockdown on: while an exit is chosen, internet traffic goes through it or nowhere\n",
                  "200 lockdown off\n");
     }},
    {.names = {"exit-node"},
     .banner = "  exit-node <network-id> on|off                        offer this server as an internet exit (owner approves)\n",
     .usage = "usage: tavrin exit-node <network-id> on|off",
     .request = [](const Args& a) { return switchCall(a, "/exit-offer"); },
     .render = [](const Args& a, const Json&) {
       switchText(a, "200 offering this device as an internet exit. The network owner must approve it in the dashboard.\n",
                  "200 no longer offering internet\n");
     }},
    {.names = {"info"},
     .banner = "  info                                                 show this device's ID\n",
     .request = statusCall,
     .render = [](const Args&, const Json& reply) {
       // ONLINE is fixed text: this line is reached only after the daemon has answered with
       // success. A member missing from the reply shows as "<nil>".
       printText("200 info " + plainValue(replyMember(reply, "device_id")) + " " +
                 plainValue(replyMember(reply, "version")) + " ONLINE\n");
     }},
    {.names = {"status"},
     .banner = "  status                                               daemon + network summary\n",
     .request = statusCall,
     .render = [](const Args&, const Json& reply) { printStatus(reply); }},
    // Listed only: main.cpp hands `tavrin daemon` to the daemon before the client dispatches.
    {.names = {"daemon"},
     .banner = "  daemon                                               run the background daemon (root/admin)\n"},
    {.names = {"service"},
     .banner = "  service install|uninstall                            start the daemon at boot\n",
     .usage = "usage: tavrin service install|uninstall",
     .local = serviceRun},
    {.names = {"version", "-v", "--version"},
     .banner = "  version\n",
     .local = [](const Args&) -> std::optional<int> {
       // dispatch does not hand the "-j" option to local commands, so this prints plain text with
       // or without it.
       printf("%s\n", kVersion);
       return 0;
     }},
    {.names = {"help", "-h", "--help"},
     .local = [](const Args&) -> std::optional<int> {
       std::string b = banner();
       fputs(b.c_str(), stdout);
       return 0;
     }},
};

}  // namespace

const std::vector<Command>& commands() { return kCommands; }

// The first match wins, so a name or alias must not appear in two rows.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands)
    for (std::string_view n : c.names)
      if (n == name) return &c;
  return nullptr;
}

std::string banner() {
  std::string b(kBannerHead);
  // kBannerHead must contain "%s": without it find returns npos and replace throws.
  b.replace(b.find("%s"), 2, kVersion);
  for (const Command& c : kCommands) b += c.banner;
  b += kBannerTail;
  return b;
}

}  // namespace tavrin
