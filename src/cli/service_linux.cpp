// The systemd form of the boot service: a unit that starts the daemon at
// boot, restarts it whenever it ends and appends its output to the log.
#include <unistd.h>

#include <cstdio>

#include "cli/service.h"
#include "store/secfile.h"
#include "util/process.h"

namespace tavrin {

namespace {

constexpr const char* kUnitPath = "/etc/systemd/system/tavrin.service";
constexpr const char* kUnitName = "tavrin.service";

// Quotes a path for an ExecStart line: systemd reads C-style escapes inside
// double quotes and expands "%" specifiers and "$" variables, so all of them
// are escaped.
std::string execQuote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Error systemctl(const std::vector<std::string>& args) {
  auto r = runOnPath("systemctl", args);
  if (!r.started) return Error("systemctl: " + r.startError);
  if (r.status != 0) return Error("systemctl: " + r.output);
  return {};
}

}  // namespace

std::string systemdUnit(const std::string& exe) {
  return "[Unit]\n"
         "Description=Ulmar Tavrin mesh networking daemon\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + execQuote(exe) + " daemon\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "StandardOutput=append:/var/log/tavrin.log\n"
         "StandardError=append:/var/log/tavrin.log\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Error serviceSystemd(const std::string& sub, const std::string& exe, const ServiceTarget& t) {
  std::string unit = t.root + kUnitPath;
  if (sub == "uninstall") {
    runOnPath("systemctl", {"disable", "--now", kUnitName});
    ::unlink(unit.c_str());
    runOnPath("systemctl", {"daemon-reload"});
    printf("service removed\n");
    return {};
  }
  if (auto err = writeFileAtomic(unit, systemdUnit(exe), 0644)) return err;
  // Stop what an earlier installation started, so the new unit takes effect.
  runOnPath("systemctl", {"stop", kUnitName});
  if (auto err = systemctl({"daemon-reload"})) return err;
  if (auto err = systemctl({"enable", "--now", kUnitName})) return err;
  printf("service installed and started\n");
  return {};
}

}  // namespace tavrin
