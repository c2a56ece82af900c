// What a file that the filter refuses may be instead.
#ifndef TAZ_TOOL_FILE_KIND_H
#define TAZ_TOOL_FILE_KIND_H

#include <optional>
#include <string>

namespace taz::tool {

// The compressor whose magic bytes start the file at path ("gzip", "bzip2",
// "xz", "zstd"), or nothing when it is none of them or cannot be read.
std::optional<std::string> foreign_compressor(const std::string& path);

}  // namespace taz::tool

#endif  // TAZ_TOOL_FILE_KIND_H
