// extract --all: the archive's tree restored below a directory.
#ifndef TAZ_TOOL_EXTRACT_ALL_H
#define TAZ_TOOL_EXTRACT_ALL_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "progress_bar.h"
#include "taz/filter.h"

namespace taz::tool {

// Restores the entries of archive ("-": standard input) below dir as tar -x
// does (see taz::restore_tree), the patterns choosing among them, with the
// progress line and a warning for each entry refused or replaced and each
// pattern that matched nothing. Returns the exit status: 0 when every entry
// was written and every pattern matched, else 1. Throws taz::Error when the
// archive cannot be read; the entries before are written.
int extract_all(const Filter& filter, const std::string& archive, const std::filesystem::path& dir,
                const std::vector<std::string>& patterns, std::optional<std::uint16_t> type,
                ProgressBar& progress);

}  // namespace taz::tool

#endif  // TAZ_TOOL_EXTRACT_ALL_H
