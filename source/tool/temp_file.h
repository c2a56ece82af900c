// A file that appears under its name only once it is complete.
#ifndef TAZ_TOOL_TEMP_FILE_H
#define TAZ_TOOL_TEMP_FILE_H

#include <ctime>
#include <optional>
#include <string>

namespace taz::tool {

// Creates a temporary file beside the final name in the directory dir_fd
// (which must stay open while this lives). commit() renames it into place;
// destroying it uncommitted removes it, so a failed or stopped write leaves
// nothing behind and never touches an existing file of that name. The final
// name is replaced as a directory entry, never followed if it is a symbolic
// link. Throws std::runtime_error with the system's reason.
class TempFile {
 public:
  TempFile(int dir_fd, std::string final_name);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const noexcept { return fd_; }
  void commit(std::optional<std::time_t> mtime = std::nullopt);

 private:
  int dir_fd_;
  std::string final_name_;
  std::string temp_name_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_TEMP_FILE_H
