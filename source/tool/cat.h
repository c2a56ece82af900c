// taz cat: the whole decoded stream of compressed files.
#ifndef TAZ_TOOL_CAT_H
#define TAZ_TOOL_CAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taz/filter.h"

namespace taz::tool {

// Writes the decoded data of each compressed file (a lone .Z or a .tar.Z;
// "-" is standard input) to standard output in turn, as `compress -dc`
// does. A file that fails is reported and the others are still written; the
// bytes decoded before a damaged or cut code are written before the failure
// is reported. type, when given, is the file type to open every file as.
// Returns the exit status: 0 when every file was decoded whole, else 1.
int cat_files(const Filter& filter, const std::vector<std::string>& files,
              std::optional<std::uint16_t> type);

}  // namespace taz::tool

#endif  // TAZ_TOOL_CAT_H
