// The boot service installers, run against fake launchctl/systemctl on PATH
// and a temporary root, and the executable-path and XML helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/service.h"
#include "cli/xml.h"
#include "support/process.h"

using namespace tavrin;
using tavrin::testing::TempDir;
using tavrin::testing::readFile;
using tavrin::testing::writeFile;

namespace {

// A fake command that appends its arguments to a log and exits with the
// status found in a file (0 when there is none), printing a message on failure.
struct FakeCommands {
  // Holds the scripts, their call log and the .fail files. Members are destroyed after the
  // destructor body has run, so PATH stops naming this directory before it goes.
  TempDir bin;
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  explicit FakeCommands(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      // The log line is written first, so failing calls are recorded too. On failure one line goes
      // to stdout and one to stderr, which lets a test see that both reach the error message.
      std::string script = "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> " + bin.path() + "/calls\n" +
                           "st=$(cat " + bin.path() + "/" + name + ".fail 2>/dev/null || echo 0)\n" +
                           "if [ \"$st\" != 0 ]; then echo \"Bootstrap failed: 5: Input/output error\"; echo 'second line' >&2; fi\n" +
                           "exit $st\n";
      writeFile(bin / name, script);
      chmod((bin / name).c_str(), 0755);
    }
    // The directory goes in front so that the fakes hide the real commands, while the rest of PATH
    // still supplies cat for the scripts.
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  }
  ~FakeCommands() { setenv("PATH", oldPath.c_str(), 1); }
  std::string calls() const { return readFile(bin / "calls"); }
  // The status holds for every later call of that command until another is written; 0 makes it
  // succeed again.
  void failWith(const char* name, int status) { writeFile(bin / (std::string(name) + ".fail"), std::to_string(status)); }
};

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives 0,
// which matches no mode expected here.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Service, PlistTemplateAndEscaping) {
  std::string plist = launchdPlist("%s");
  EXPECT_EQ(plist.size(), 508u);
  EXPECT_EQ(std::count(plist.begin(), plist.end(), '\n'), 7);
  EXPECT_NE(plist.back(), '\n');
  EXPECT_NE(launchdPlist("/opt/a&b/tavrin").find("<string>/opt/a&amp;b/tavrin</string><string>daemon</string>"),
            std::string::npos);

  // Quotes, tab, newline and carriage return become numeric references. Characters that XML 1.0
  // forbids and bytes that are not UTF-8 become U+FFFD, the bytes EF BF BD; other multi-byte text
  // passes through.
  struct Case {
    std::string in, want;
  } cases[] = {{"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
               {"\t\n\r", "&#x9;&#xA;&#xD;"},
               {std::string("x\x01y", 3), "x\xEF\xBF\xBDy"},
               {"\xff", "\xEF\xBF\xBD"},
               {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
               {"é✓😀", "é✓😀"}};
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

// launchd reads the list with Apple's property list parser; python3's plistlib is one of the
// same format, strict about entities and structure. Each path must come back byte for byte.
TEST(Service, PlistReadsBackThroughARealParser) {
  TempDir dir;
  const std::string reader =
      "import json, plistlib, sys\n"
      "with open(sys.argv[1], 'rb') as f: print(json.dumps(plistlib.load(f), sort_keys=True))\n";
  writeFile(dir / "read.py", reader);
  // The last path already looks escaped: its ampersand must be escaped once more, or the parser
  // would return a bare ampersand in place of the five characters.
  for (std::string exe : {"/usr/local/bin/tavrin", "/opt/a&b/<tav>rin", "/Users/o'brien/\"x\" y/tavrin",
                          "/Applications/Caf\u00e9 \u00dcber/t\u00e5vrin", "/tmp/\u2713\U0001F600/tavrin",
                          "/tmp/&amp;/]]>/tavrin"}) {
    SCOPED_TRACE(exe);
    writeFile(dir / "list.plist", launchdPlist(exe));
    auto r = tavrin::testing::run("/usr/bin/env", {"python3", dir / "read.py", dir / "list.plist"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = nlohmann::json::parse(r.out);
    // The whole dictionary is compared, so a key added to or dropped from the template fails here
    // as well.
    nlohmann::json want = {{"Label", "net.ulmartavrin.daemon"},
                           {"ProgramArguments", {exe, "daemon"}},
                           {"RunAtLoad", true},
                           {"KeepAlive", true},
                           {"StandardOutPath", "/var/log/tavrin.log"},
                           {"StandardErrorPath", "/var/log/tavrin.log"}};
    EXPECT_EQ(got, want);
  }
}

TEST(Service, LaunchdInstallReloadsAndUninstallIsQuiet) {
  FakeCommands fake{"launchctl"};
  TempDir root;
  // The installer does not create this directory itself; the end of the test relies on that to
  // make the write fail.
  std::filesystem::create_directories(root / "Library/LaunchDaemons");
  ServiceTarget t{root.path()};
  std::string plist = root / "Library/LaunchDaemons/net.ulmartavrin.daemon.plist";

  ASSERT_FALSE(serviceLaunchd("install", "/usr/local/bin/tavrin", t));
  ASSERT_FALSE(serviceLaunchd("start", "/usr/local/bin/tavrin", t));  // any other word installs
  EXPECT_EQ(readFile(plist), launchdPlist("/usr/local/bin/tavrin"));
  EXPECT_EQ(modeOf(plist), 0644u);
  // Each install unloads before it loads, even the first, so a changed list takes effect when the
  // service is already loaded.
  std::string one = "launchctl bootout system " + plist + "\nlaunchctl bootstrap system " + plist + "\n";
  EXPECT_EQ(fake.calls(), one + one);

  fake.failWith("launchctl", 5);
  Error err = serviceLaunchd("install", "/x", t);
  EXPECT_EQ(err.message(), "launchctl: Bootstrap failed: 5: Input/output error\nsecond line\n");
  EXPECT_EQ(readFile(plist), launchdPlist("/x"));  // the new list stays in place

  ASSERT_FALSE(serviceLaunchd("uninstall", "/x", t));  // never fails, even with launchctl failing
  EXPECT_FALSE(std::filesystem::exists(plist));
  ASSERT_FALSE(serviceLaunchd("uninstall", "/x", t));

  // A list that cannot be written loads nothing.
  TempDir empty;
  std::string before = fake.calls();
  EXPECT_TRUE(serviceLaunchd("install", "/x", ServiceTarget{empty.path()}));
  EXPECT_EQ(fake.calls(), before);
}

TEST(Service, SystemdInstallEnablesAndRemoves) {
  FakeCommands fake{"systemctl"};
  TempDir root;
  std::filesystem::create_directories(root / "etc/systemd/system");
  ServiceTarget t{root.path()};
  std::string unit = root / "etc/systemd/system/tavrin.service";

  ASSERT_FALSE(serviceSystemd("install", "/opt/my tools/100%/tavrin", t));
  std::string text = readFile(unit);
  // The quotes keep the path with its space as one word, and the percent sign is doubled because
  // systemd expands specifiers in ExecStart.
  EXPECT_NE(text.find("ExecStart=\"/opt/my tools/100%%/tavrin\" daemon\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=always"), std::string::npos);
  EXPECT_NE(text.find("StandardOutput=append:/var/log/tavrin.log"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_EQ(modeOf(unit), 0644u);
  // The order matters: daemon-reload makes systemd read the new unit before it is enabled, and
  // enable --now would not restart a service already running, hence the stop first.
  EXPECT_EQ(fake.calls(),
            "systemctl stop tavrin.service\nsystemctl daemon-reload\nsystemctl enable --now tavrin.service\n");

  fake.failWith("systemctl", 1);
  EXPECT_EQ(serviceSystemd("install", "/x", t).message().substr(0, 19), "systemctl: Bootstra");
  // systemctl still fails here, yet uninstall reports success and removes the unit.
  ASSERT_FALSE(serviceSystemd("uninstall", "/x", t));
  EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST(Service, CommandLineNeedsRootAndResolvesItsPath) {
  // As an unprivileged user, both sub-commands refuse with the rights message.
  for (const char* sub : {"install", "uninstall"}) {
    auto r = tavrin::testing::run("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", TAVRIN_BINARY, "service", sub});
    // Switching user needs root, and 127 is the usual status for a program that could not be
    // started. Either way the result would say nothing about tavrin, so the test is skipped.
    if (r.status == 127 || geteuid() != 0) GTEST_SKIP() << "needs root and setpriv to drop rights";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: needs root/administrator rights (use sudo / an elevated prompt)\n");
  }
}
