// The one process runner against real programs: how a run ends, what it captures, that
// arguments never meet a shell, what the child inherits and what it does not, and the PATH
// lookup of the service managers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/process.h"
#include "util/process.h"

namespace tavrin {
namespace {

using testing::TempDir;
using testing::writeFile;

// A status of -1 stands both for a program that never started and for one ended by a signal, so
// `started` tells them apart: the shell that kills itself has started true, status -1 and its
// earlier "bye\n" still captured.
TEST(RunProgram, HowARunEnds) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool started;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"/bin/true", {}, true, 0, ""},
      {"/bin/false", {}, true, 1, ""},
      // Both streams, in the order written.
      {"/bin/sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; printf 'out2'; exit 3"}, true, 3, "out\nerr\nout2"},
      {"/bin/sh", {"-c", "echo bye; kill -9 $$"}, true, -1, "bye\n"},
      // Standard input is empty rather than the caller's.
      {"/bin/cat", {}, true, 0, ""},
      {"/nonexistent/tavrin-prog", {"a"}, false, -1, ""},
      {"bin/true", {}, false, -1, ""},
      {"true", {}, false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessResult r = runProgram(c.program, c.args);
    EXPECT_EQ(r.started, c.started) << r.startError;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    // Success needs both a start and exit status 0, so /bin/false counts as started but not as
    // succeeded.
    EXPECT_EQ(r.succeeded(), c.started && c.status == 0);
    EXPECT_EQ(r.startError.empty(), c.started);
  }
  // A bare name is refused rather than looked up, even though `true` would normally be found on
  // PATH; runOnPath does the lookup.
  EXPECT_EQ(runProgram("true", {}).startError, "true: not an absolute path");
}

TEST(RunProgram, ArgumentsAreWordsNotShellText) {
  TempDir dir;
  std::string marker = dir / "ran";
  // ls gets one argument, a path that does not exist, and fails. A shell would split it at the
  // semicolon, and touch would then create the marker and end with status 0.
  EXPECT_FALSE(runProgram("/bin/ls", {"/nonexistent;touch " + marker}).succeeded());
  ProcessResult r = runProgram("/bin/echo", {"$(touch " + marker + ")", "`touch " + marker + "`"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, "$(touch " + marker + ") `touch " + marker + "`\n");
  // The marker's absence covers both runs above, since either one would create it if its text were
  // evaluated.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an argument was run by a shell";
}

TEST(RunProgram, InheritsEnvironment) {
  setenv("TAVRIN_ENGINE_TEST_VAR", "seen", 1);
  EXPECT_TRUE(runProgram("/bin/sh", {"-c", "test \"$TAVRIN_ENGINE_TEST_VAR\" = seen"}).succeeded());
  unsetenv("TAVRIN_ENGINE_TEST_VAR");
}

// The daemon blocks its shutdown signals and ignores SIGPIPE; a program it starts must not.
TEST(RunProgram, ChildStartsWithDefaultSignals) {
  // A blocked signal mask and an ignored disposition both survive exec, so the child would inherit
  // them unless the runner resets them. The old values are kept so that later tests in this
  // process are not affected.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  // Each shell signals itself. Were the signal still blocked or ignored, the shell would carry on
  // to the echo and exit 0; dying from it gives status -1.
  ProcessResult blocked = runProgram("/bin/sh", {"-c", "kill -TERM $$; echo survived"});
  ProcessResult ignored = runProgram("/bin/sh", {"-c", "kill -PIPE $$; echo survived"});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(blocked.status, -1) << blocked.output;
  EXPECT_EQ(ignored.status, -1) << ignored.output;
}

TEST(RunProgram, LeavesNoChildBehind) {
  // Covers a zero exit, a nonzero exit and a failed start; the next line adds death by signal.
  for (const char* program : {"/bin/true", "/bin/false", "/nonexistent/tavrin-prog"}) runProgram(program, {});
  runProgram("/bin/sh", {"-c", "kill -9 $$"});
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and a positive value one just reaped here; -1
  // with ECHILD means this process has no children at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

// A PATH of temporary directories, put back when dropped.
struct TempPath {
  // Copied into a string because the pointer from getenv may not outlive the setenv in the
  // constructor.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit TempPath(const std::string& path) { setenv("PATH", path.c_str(), 1); }
  ~TempPath() { setenv("PATH", old.c_str(), 1); }
};

TEST(FindOnPath, FirstExecutableFileInAnAbsoluteDirectory) {
  TempDir a, b;
  writeFile(a / "tool", "#!/bin/sh\necho a\n");  // not executable: skipped
  writeFile(b / "tool", "#!/bin/sh\necho b \"$@\"\n");
  chmod((b / "tool").c_str(), 0755);
  mkdir((a / "dir").c_str(), 0755);  // a directory is no program
  chmod((a / "dir").c_str(), 0755);

  // The search must pass the non-executable file in `a` and three entries that are not absolute
  // (empty, "." and "relative") before it reaches `b`.
  TempPath path(a.path() + "::.:relative:" + b.path());
  EXPECT_EQ(findOnPath("tool"), b / "tool");
  // The directory has its execute bits set, so a permission check alone would accept it.
  EXPECT_EQ(findOnPath("dir"), "");
  EXPECT_EQ(findOnPath("missing"), "");
  EXPECT_EQ(findOnPath(b / "tool"), "") << "a path is not a name";

  ProcessResult r = runOnPath("tool", {"x", "y z"});
  EXPECT_TRUE(r.succeeded()) << r.startError;
  EXPECT_EQ(r.output, "b x y z\n");
  ProcessResult none = runOnPath("missing", {});
  EXPECT_FALSE(none.started);
  EXPECT_EQ(none.startError, "missing not found on PATH");
}

TEST(FindOnPath, NeverTheCurrentDirectory) {
  TempDir dir;
  writeFile(dir / "tool", "#!/bin/sh\n");
  chmod((dir / "tool").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // An empty PATH entry traditionally means the current directory, so both spellings of it are
  // tried while that directory holds an executable `tool`.
  TempPath path(":.");
  std::string found = findOnPath("tool");
  // The working directory belongs to the whole process, so it is put back before the result is
  // judged.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace tavrin
