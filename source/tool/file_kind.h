// What a file that the filter refuses may be instead.
#ifndef TAZ_TOOL_FILE_KIND_H
#define TAZ_TOOL_FILE_KIND_H

#include <optional>
#include <string>

namespace taz::tool {

// What the file at path is, said for a message that follows "not a tar
// archive: ": "the file is gzip-compressed; decompress it first" (also
// bzip2, xz, zstd), "the file is a zip archive, which taz does not read";
// nothing when it is none of them or cannot be read (only a regular file is
// looked at: reading a pipe again would take bytes from it).
std::optional<std::string> foreign_kind(const std::string& path);

// The compressor whose magic bytes start the file at path ("gzip", "bzip2",
// "xz", "zstd"), or nothing when it is none of them or cannot be read.
std::optional<std::string> foreign_compressor(const std::string& path);

}  // namespace taz::tool

#endif  // TAZ_TOOL_FILE_KIND_H
