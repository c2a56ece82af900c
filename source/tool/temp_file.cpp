#include "temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace taz::tool {
namespace {

std::string random_suffix() {
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += kDigits[generator() % 36];
  return suffix;
}

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempFile::TempFile(int dir_fd, std::string final_name)
    : dir_fd_(dir_fd), final_name_(std::move(final_name)) {
  // Hidden and short, so it fits any name length the directory allows.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_name_ = ".taz-" + random_suffix() + ".part";
    fd_ = openat(dir_fd_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0666);
    if (fd_ < 0 && errno != EEXIST) throw system_error("cannot create a temporary file");
  }
  if (fd_ < 0) throw system_error("cannot create a temporary file");
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

void TempFile::commit(std::optional<std::time_t> mtime) {
  if (mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {*mtime, 0}};
    if (futimens(fd_, times) != 0) throw system_error("cannot set the modification time");
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) throw system_error("cannot write the file");
  if (renameat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str()) != 0) {
    throw system_error("cannot create " + final_name_);
  }
  committed_ = true;
}

}  // namespace taz::tool
