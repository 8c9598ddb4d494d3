#pragma once
// Writing files whole and safely, and directory modes.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"

namespace tavrin {

// Writes data to a fresh temporary file beside path (exclusive create, mode
// 0600, fsync), gives it the requested mode and renames it over path. On any
// failure the temporary file is removed and path is left as it was.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes what writeFileAtomic leaves beside path when the process dies half-way through a
// write: files named "<path>.<12 lower-case hex digits>.tmp" in path's directory, and only
// regular files owned by this process's user. Only for a path that nobody writes meanwhile.
// Returns how many it removed.
size_t removeStaleTemporaries(const std::string& path);

// Reads a whole file. A missing file is an error of kind NotFound; messages
// name the operation and the path ("open /x: No such file or directory").
Result<std::string> readFileAll(const std::string& path);

// Creates dir and its missing parents, then sets dir's own mode exactly.
Error secureDir(const std::string& dir, mode_t mode);

}  // namespace tavrin
