#include "engine/cmd_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace tavrin {

Result<CmdResult> runWithFile(const std::string& program, std::vector<std::string> args,
                              std::string_view text) {
  char path[] = "/tmp/tavrin-rules-XXXXXX";
  // Mode 0600, a name no one else holds, and not inherited by commands other threads start.
  Fd fd(::mkostemp(path, O_CLOEXEC));
  if (!fd) return sysError("create a temporary file for " + program, errno);
  if (Error err = writeAll(fd.get(), text, path)) {
    ::unlink(path);
    return err;
  }
  fd.reset();
  args.emplace_back(path);
  CmdResult res = runCommand(program, args);
  ::unlink(path);
  return res;
}

}  // namespace tavrin
