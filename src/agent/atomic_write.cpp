/*
 * Creates missing parent directories first, because the atomic replacement needs its directory,
 * then writes the bytes with the requested mode.
 */
#include "agent/atomic_write.h"

#include "base/files.h"
#include "fsutil/fsutil.h"

namespace vesk::agent {

Error atomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  Error err = fsutil::MkdirAll(dirName(path), 0750);
  if (!err.ok()) return err;
  return fsutil::WriteFileAtomic(path, data, mode);
}

}  // namespace vesk::agent
