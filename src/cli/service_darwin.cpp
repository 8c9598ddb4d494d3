// The launchd form of the boot service: a property list in the system's
// launch daemon folder, loaded with launchctl.
#include <unistd.h>

#include <cstdio>

#include "cli/service.h"
#include "cli/xml.h"
#include "store/secfile.h"
#include "util/process.h"

namespace tavrin {

namespace {

constexpr const char* kPlistPath = "/Library/LaunchDaemons/net.ulmartavrin.daemon.plist";

// Exactly eight lines, the last without a line feed; "%s" is the executable.
constexpr const char* kPlistTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>Label</key><string>net.ulmartavrin.daemon</string>\n"
    "<key>ProgramArguments</key><array><string>%s</string><string>daemon</string></array>\n"
    "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
    "<key>StandardOutPath</key><string>/var/log/tavrin.log</string><key>StandardErrorPath</key><string>/var/log/tavrin.log</string>\n"
    "</dict></plist>";

}  // namespace

std::string launchdPlist(const std::string& exe) {
  std::string s = kPlistTemplate;
  s.replace(s.find("%s"), 2, xmlEscape(exe));
  return s;
}

Error serviceLaunchd(const std::string& sub, const std::string& exe, const ServiceTarget& t) {
  std::string plist = t.root + kPlistPath;
  if (sub == "uninstall") {
    runOnPath("launchctl", {"bootout", "system", plist});
    ::unlink(plist.c_str());
    printf("service removed\n");
    return {};
  }
  if (auto err = writeFileAtomic(plist, launchdPlist(exe), 0644)) return err;
  // Unload what an earlier installation loaded, so the new list takes effect.
  runOnPath("launchctl", {"bootout", "system", plist});
  auto r = runOnPath("launchctl", {"bootstrap", "system", plist});
  if (!r.started) return Error("launchctl: " + r.startError);
  if (r.status != 0) return Error("launchctl: " + r.output);
  printf("service installed and started\n");
  return {};
}

}  // namespace tavrin
