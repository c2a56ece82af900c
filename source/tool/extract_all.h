// Extraction of every member into a directory.
#ifndef TAZ_TOOL_EXTRACT_ALL_H
#define TAZ_TOOL_EXTRACT_ALL_H

#include <filesystem>

#include "progress_bar.h"
#include "taz/archive.h"

namespace taz::tool {

// Writes every listed member to dir/name, creating directories and setting
// each file's modification time from its record. Nothing is written outside
// dir: a member whose name is absolute, holds a ".." component, or leads
// through a symbolic link is refused with a warning, and the others are still
// written. Every directory is entered with O_NOFOLLOW relative to its parent,
// and every file goes through a temporary file renamed into place. Returns
// the exit status: 0 when every member was written, 1 otherwise.
int extract_all(Archive& archive, const std::filesystem::path& dir, ProgressBar& progress);

}  // namespace taz::tool

#endif  // TAZ_TOOL_EXTRACT_ALL_H
