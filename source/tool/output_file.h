// Where `taz extract -o FILE` writes.
#ifndef TAZ_TOOL_OUTPUT_FILE_H
#define TAZ_TOOL_OUTPUT_FILE_H

#include <memory>
#include <string>

#include "fd.h"
#include "temp_file.h"

namespace taz::tool {

// FILE opened as a shell redirection would open it, but replaced only whole:
//  - symbolic links are followed, and their target is what gets written;
//  - a path naming an open descriptor (/dev/stdout, /dev/fd/N,
//    /proc/self/fd/N, or a link to one) writes to that descriptor;
//  - a device, FIFO, socket or terminal is written in place;
//  - a regular file, new or existing, is written through a TempFile beside
//    it that commit() puts in place. An existing file must be writable by the
//    user, and the new one keeps its mode, owner and group.
// Throws std::runtime_error with a message that starts with FILE.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const noexcept;
  // Puts a regular file in place; nothing to do for one written in place.
  void commit();

 private:
  void open_regular(const std::string& target, const struct stat* existing);

  std::string path_;     // FILE as given, for messages
  int descriptor_ = -1;  // an open descriptor FILE named, not ours to close
  Fd in_place_;          // a device, FIFO or terminal opened for writing
  Fd dir_;               // the directory of a regular file
  std::unique_ptr<TempFile> temp_;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_OUTPUT_FILE_H
