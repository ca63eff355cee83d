// File-system helpers shared by every module. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace vesk {

// Creates dir and every missing parent. Directories it creates get exactly
// `mode` whatever the umask; existing ones keep theirs. An existing
// non-directory fails with "mkdir PATH: Not a directory".
Error makeDirAll(const std::string& dir, mode_t mode);

// Reads a whole file ("open PATH: ..." / "read PATH: ..." on failure).
Result<std::string> readFile(const std::string& path);

// The directory part of a path ("." for a bare name, "/" for "/x").
std::string dirName(std::string_view path);
// The last element of a path ("/" for "/", "." for "").
std::string baseName(std::string_view path);
// Lexical clean-up: removes duplicate slashes, "." and resolvable "..".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vesk
