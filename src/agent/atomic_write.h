// The one way the agent writes a file: the parent directory is created when
// missing, then the file is replaced atomically with an exact mode.
//
// Thread safety: stateless; callers serialise changes to any one file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::agent {

// Creates the directory of `path` and any missing ancestors (mode 0750 less
// the umask; existing directories keep theirs), then replaces `path` with
// `data` and the permission bits `mode`.
Error atomicWrite(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vesk::agent
