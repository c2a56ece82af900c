// Where `taz extract -o FILE` writes.
#ifndef TAZ_TOOL_OUTPUT_FILE_H
#define TAZ_TOOL_OUTPUT_FILE_H

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "fd.h"
#include "temp_file.h"

namespace taz::tool {

// FILE opened as a shell redirection would open it, but written only whole:
//  - symbolic links are followed, and their target is what gets written;
//  - a path naming an open descriptor (/dev/stdout, /dev/fd/N,
//    /proc/self/fd/N, or a link to one) writes to that descriptor;
//  - a device, FIFO, socket or terminal is written in place;
//  - a new regular file, or an existing one that a new file can stand for
//    unchanged (one link, no extended attributes or ACLs, owned by the user
//    with a group of the user's, in a directory the user may write), is
//    written through a TempFile beside it that commit() puts in place (the
//    new file takes the old one's mode, owner and group);
//  - any other existing regular file (more links, attributes, another
//    owner, a directory the user may not write) is opened for writing at
//    once, as '>' would, and the bytes go to an unnamed temporary file in
//    $TMPDIR (else /tmp) that commit() copies into it, truncating it first.
// An existing file must be writable by the user. Throws std::runtime_error
// with a message that starts with FILE.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Where the member's bytes go.
  int fd() const noexcept;
  // Whether the bytes written to fd() reach FILE as they are written (a
  // device, FIFO, descriptor): what a failed extraction wrote is then there.
  bool in_place() const noexcept { return descriptor_ >= 0 || in_place_.get() >= 0; }
  // Whether an existing FILE is replaced by renaming a new file over it.
  bool replaces() const noexcept { return temp_ != nullptr; }
  // The file FILE names, when it exists: for telling whether it is the file
  // being read, or the standard error the progress line goes to.
  const std::optional<struct stat>& existing() const noexcept { return existing_; }
  // Puts a regular file in place or copies the bytes into it; nothing to do
  // for one written in place.
  void commit();

 private:
  void open_regular(const std::string& target, const struct stat* existing);
  void open_copy(const std::string& target);
  void copy_in();

  std::string path_;     // FILE as given, for messages
  int descriptor_ = -1;  // an open descriptor FILE named, not ours to close
  Fd in_place_;          // a device, FIFO or terminal opened for writing
  Fd dir_;               // the directory of a regular file
  std::unique_ptr<TempFile> temp_;
  Fd target_;  // an existing regular file written over by commit()
  Fd copy_;    // the unnamed file whose bytes commit() copies into target_
  std::optional<struct stat> existing_;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_OUTPUT_FILE_H
