// Extraction of every member into a directory.
#ifndef TAZ_TOOL_EXTRACT_ALL_H
#define TAZ_TOOL_EXTRACT_ALL_H

#include <filesystem>
#include <string>
#include <vector>

#include "progress_bar.h"
#include "taz/archive.h"

namespace taz::tool {

// Writes every listed member to dir/name, creating directories and setting
// each file's modification time from its record. Nothing is written outside
// dir: a member whose name is absolute, holds a ".." component, or leads
// through a symbolic link is refused with a warning, and the others are still
// written. Every directory is entered with O_NOFOLLOW relative to its parent,
// and every file goes through a temporary file put in place when complete.
// A member of the same name as one written before in the run replaces it, with
// a warning that names both.
//
// With patterns, only members whose name (or a leading part of it that ends
// before a '/') matches one of these shell patterns are written; '*' matches
// '/' too. A pattern that matches no member is reported.
//
// Returns the exit status: 0 when every member was written and every pattern
// matched, 1 otherwise.
int extract_all(Archive& archive, const std::filesystem::path& dir,
                const std::vector<std::string>& patterns, ProgressBar& progress);

// Whether name, or a leading part of it that ends before a '/', matches the
// shell pattern.
bool member_matches(const std::string& pattern, const std::string& name);

}  // namespace taz::tool

#endif  // TAZ_TOOL_EXTRACT_ALL_H
