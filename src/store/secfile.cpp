#include "store/secfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/crypto.h"
#include "util/fd.h"
#include "util/text.h"

namespace tavrin {

namespace {

Error fileError(const std::string& op, const std::string& path, int err) {
  return sysError(op + " " + path, err);
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  uint8_t rnd[6];
  if (auto err = randomBytes(rnd, sizeof rnd)) return err;
  std::string tmp = path + "." + hexEncode(rnd, sizeof rnd) + ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileError("open", tmp, errno);

  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(fileError("chmod", tmp, errno));
  if (auto err = writeAll(fd, data, tmp)) return fail(err);
  if (::fsync(fd) != 0) return fail(fileError("sync", tmp, errno));
  int closeResult = ::close(fd);
  fd = -1;
  if (closeResult != 0) return fail(fileError("close", tmp, errno));
  if (::chmod(tmp.c_str(), mode) != 0) return fail(fileError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename " + tmp + " " + path, errno));
  return {};
}

namespace {

// writeFileAtomic's temporary name for a file called base: base, ".", 12 hex digits, ".tmp".
bool temporaryOf(std::string_view name, std::string_view base) {
  constexpr size_t kDigits = 12;
  if (name.size() != base.size() + 1 + kDigits + 4 || name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  if (name[0] != '.' || name.substr(1 + kDigits) != ".tmp") return false;
  for (char c : name.substr(1, kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

size_t removeStaleTemporaries(const std::string& path) {
  // A directory somebody filled with names is not walked for ever.
  constexpr size_t kMaxEntries = 100000;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);  // owns dfd from here
  if (!d) {
    ::close(dfd);
    return 0;
  }
  std::vector<std::string> stale;
  size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > kMaxEntries) break;
    if (temporaryOf(e->d_name, base)) stale.emplace_back(e->d_name);
  }
  size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st {};
    // Not followed: a link of that name is nobody's leftover of ours.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<std::string> readFileAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  // The files read here hold keys and tokens: the bytes go straight into the one string that is
  // returned, with no buffer in between, and a string outgrown is wiped before it is freed.
  struct stat st {};
  size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  std::string text(size, '\0');
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      std::string bigger(text.size() * 2, '\0');
      std::memcpy(bigger.data(), text.data(), used);
      secureZero(text);
      text.swap(bigger);
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = fileError("read", path, errno);
      ::close(fd);
      secureZero(text);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);  // shrinking keeps the buffer
  return text;
}

Error secureDir(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("mkdir : empty directory name");
  // Walk the path from the top, creating what is missing.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return fileError("mkdir", part, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fileError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory");
  if (::chmod(dir.c_str(), mode) != 0) return fileError("chmod", dir, errno);
  return {};
}

}  // namespace tavrin
