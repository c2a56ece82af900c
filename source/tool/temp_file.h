// A file that appears under its name only once it is complete.
#ifndef TAZ_TOOL_TEMP_FILE_H
#define TAZ_TOOL_TEMP_FILE_H

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

namespace taz::tool {

// Creates a temporary file for final_name in the directory dir_fd (which
// must stay open while this lives; dir_name names it in messages). commit() puts it in place under
// the final name, replacing that entry (a symbolic link there is replaced, never followed);
// destroying it uncommitted removes it, so a failed or stopped write leaves nothing behind and an
// existing file of that name keeps its bytes.
//
// Where the file system allows, the temporary file is unnamed (O_TMPFILE)
// until commit() links it in, so nothing is left even when the process is
// killed. Elsewhere it is a hidden ".taz-*.part" file beside the final name,
// which is removed on SIGINT, SIGTERM, SIGHUP and SIGQUIT before the signal ends the
// process as it would have. Setting TAZ_TMPFILE=0 in the environment always
// takes the named way.
//
// A new file gets 0666 less the umask. With like, the file takes the mode
// (and, where the process may set them, the owner and group) of the file it
// replaces. Throws std::runtime_error with the system's reason.
class TempFile {
 public:
  TempFile(int dir_fd, const std::string& dir_name, std::string final_name,
           const std::optional<struct stat>& like = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const noexcept { return fd_; }
  bool unnamed() const noexcept { return temp_name_.empty(); }
  void commit(std::optional<std::time_t> mtime = std::nullopt);

 private:
  void create_named(const std::string& dir_name);
  bool link_unnamed();

  int dir_fd_;
  std::string final_name_;
  std::optional<struct stat> like_;
  std::string temp_name_;  // empty while the file is unnamed
  int slot_ = -1;          // where the name waits for a signal handler to remove it
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_TEMP_FILE_H
