// taz mount: an archive as a read-only folder, through FUSE.
#ifndef TAZ_TOOL_MOUNT_H
#define TAZ_TOOL_MOUNT_H

#include <filesystem>

#include "taz/taz.h"

namespace taz::tool {

struct MountOptions {
  std::filesystem::path archive;
  std::filesystem::path mountpoint;
  bool foreground = false;  // else detach once the mount is ready
  OpenOptions open;
};

// Lists the archive, mounts it and serves it until it is unmounted (or, in
// the foreground, until SIGINT, SIGTERM or SIGHUP). Warnings and errors go
// to standard error; returns the exit status. Throws taz::Error when the
// archive cannot be opened.
int run_mount(const Filter& filter, const MountOptions& options);

}  // namespace taz::tool

#endif  // TAZ_TOOL_MOUNT_H
